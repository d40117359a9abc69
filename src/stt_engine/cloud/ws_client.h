#pragma once
// A WebSocket client connection (ws:// or wss://) for the cloud recognizers.
// The Beast code lives in ws_client.cpp alone; this header stays light.
// Every operation is bounded in time: connecting and each send have a limit,
// after which the socket is closed and pending operations fail.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace murmex::cloud {

struct WsRequest {
  std::string url;  // ws://host[:port]/path?query or wss://…
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

struct WsConnectError {
  std::string text;     // "HTTP error: 401 Unauthorized" for a refused upgrade
  int http_status = 0;  // set when the server answered the upgrade with a status
  bool invalid_url = false;
};

struct WsMessage {
  enum class Kind { Text, Binary, Close, Error, End };
  Kind kind = Kind::End;
  std::string data;                   // payload, or the error text for Error
  std::optional<uint16_t> close_code;  // Close: the frame's code, when it had one
  std::string reason;                 // Close: the frame's reason
};

// Extra certificate authorities (a PEM file) trusted besides the system's
// store; the environment variable MURMEX_CLOUD_CA_FILE sets it at start-up.
void set_extra_ca_file(std::optional<std::filesystem::path> path);

// For tests: how long a failed read waits before it reports, so that the
// writing side learns of a broken connection first.
void set_read_failure_delay_for_tests(std::chrono::milliseconds delay);

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};
// ws/wss only; no user info, no blanks or control characters.
std::expected<ParsedUrl, std::string> parse_ws_url(std::string_view url);
// Header names are tokens; values carry no control characters.
std::optional<std::string> check_header(std::string_view name, std::string_view value);

class WsConnection {
 public:
  struct Impl;
  static boost::asio::awaitable<std::expected<std::shared_ptr<WsConnection>, WsConnectError>> connect(WsRequest request);

  explicit WsConnection(std::shared_ptr<Impl> impl);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Sends are serialized; each fails after the write limit.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::string bytes);
  // One reader at a time.
  boost::asio::awaitable<WsMessage> read();
  // Sends a close frame (bounded to 2 s), then closes the socket.
  boost::asio::awaitable<void> close();
  // Closes the socket at once; pending operations fail.
  void abort();
  std::optional<std::string> response_header(std::string_view name) const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace murmex::cloud
