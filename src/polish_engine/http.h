#pragma once
// Blocking HTTP exchanges of the polish engines (libcurl): a status probe and
// a JSON POST whose 2xx body can be consumed as it arrives. Every exchange
// has one total time limit, a size bound and an optional cancel flag.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace murmex::polish_http {

// "murmex/<version>"
std::string user_agent();

struct TransferError {
  std::string message;
  bool timed_out = false;
  bool cancelled = false;
  // The answer's status line had arrived: the failure happened reading its body.
  bool response_started = false;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's phrase, e.g. "Service Unavailable"
  std::string body;    // empty when the body went to the sink
  // "503 Service Unavailable"
  std::string status_text() const;
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{0};
  const std::atomic<bool>* cancel = nullptr;
  // A body beyond this fails the exchange ("response body larger than N bytes").
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

// GET; the body is not kept.
std::expected<Response, TransferError> get(const Request& request);

// Receives a 2xx body chunk by chunk; false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;

// POST of `body` as JSON. A 2xx body goes to `sink` when one is given; any
// other body is collected (bounded).
std::expected<Response, TransferError> post_json(const Request& request, const std::string& body,
                                                 const BodySink& sink = {});

}  // namespace murmex::polish_http
