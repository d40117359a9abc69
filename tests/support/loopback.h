#pragma once
// Socket plumbing the loopback test peers share: a listener on 127.0.0.1
// whose connections each run on their own thread, writing a whole buffer,
// and reading one HTTP/1.1 request.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murmex::test {

// A TCP socket bound to 127.0.0.1 on a port the system picked (not listening).
int bind_loopback(uint16_t& port);

// Writes all of `bytes`; false once the other side has gone.
bool send_all(int fd, std::string_view bytes);

struct RawRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // Content-Length bytes
  std::string raw;                             // head and body as received
};
// Reads a request head and its Content-Length body. Nothing when the client
// goes away, sends more than `max_bytes`, is silent for `idle_ms`, or when
// `wake_fd` (if not -1) becomes readable.
std::optional<RawRequest> read_request(int fd, int wake_fd = -1, int idle_ms = 10'000,
                                       size_t max_bytes = std::numeric_limits<size_t>::max());

// Listens on 127.0.0.1 from construction; start() serves every accepted
// connection on its own thread and closes it when `serve` returns.
class LoopbackListener {
 public:
  using Serve = std::function<void(int fd)>;
  // receive_buffer > 0 sets the accepted sockets' receive buffer size.
  explicit LoopbackListener(int backlog = 64, int receive_buffer = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void start(Serve serve);
  uint16_t port() const { return port_; }
  // Stops accepting and waits for every connection's thread; with
  // `shutdown_open` the connections still open are shut down first.
  void stop(bool shutdown_open = false);

 private:
  void accept_loop();

  int fd_ = -1;
  uint16_t port_ = 0;
  Serve serve_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace murmex::test
