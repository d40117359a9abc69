#pragma once
// A stand-in for the cloud language-model providers on 127.0.0.1: Anthropic's
// messages interface and OpenAI-style chat completions, answered whole or as
// server-sent events, and the faults a real provider shows (error statuses,
// a stalled or cut stream, bodies that are not JSON, bodies echoing the key).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback.h"

namespace murmex::test {

struct LlmRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const;
  nlohmann::ordered_json json() const;  // keys in the order they were sent
};

struct LlmReply {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "application/json";
  // Sent in order; with `chunked` each piece is one chunk of the body.
  std::vector<std::string> pieces;
  bool chunked = false;
  std::chrono::milliseconds piece_delay{0};
  // After the pieces: hold the connection this long before finishing.
  std::chrono::milliseconds stall{0};
  // Close the connection after the pieces without finishing the body.
  bool cut = false;

  static LlmReply json(int status, std::string reason, std::string body);
  // A whole answer in the provider's format.
  static LlmReply anthropic_text(const std::string& text);
  static LlmReply anthropic_blocks(const nlohmann::json& blocks);
  static LlmReply openai_text(const std::string& text);
  // One "data:" event per piece, then "data: [DONE]".
  static LlmReply openai_stream(const std::vector<std::string>& pieces);
  // Streamed word by word when the request asks for a stream, else whole.
  static LlmReply openai_answer(const LlmRequest& request, const std::string& text);
};

class LlmPeer {
 public:
  using Handler = std::function<LlmReply(const LlmRequest&)>;
  explicit LlmPeer(Handler handler);
  explicit LlmPeer(LlmReply fixed);
  // An OpenAI-style provider that always answers `text`.
  static Handler openai_answering(std::string text);
  ~LlmPeer();
  LlmPeer(const LlmPeer&) = delete;
  LlmPeer& operator=(const LlmPeer&) = delete;

  std::string url(const std::string& path = "") const;
  std::vector<LlmRequest> requests() const;

 private:
  void answer(int fd);
  bool wait_or_stop(std::chrono::milliseconds d);

  Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::vector<LlmRequest> requests_;
  LoopbackListener listener_{16};
};

}  // namespace murmex::test
