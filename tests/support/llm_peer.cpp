/*
 * Runs a scripted HTTP server for tests and builds the replies it sends. The listener calls answer
 * on a separate thread for each connection; it reads one request, records it, asks the handler for
 * a reply and writes that out piece by piece with its delays and faults. The mutex guards the
 * recorded requests and the stop flag, but the handler runs outside it, so connections may call it
 * at the same time. Destruction raises the flag to end waits early, then joins the threads.
 */
#include "support/llm_peer.h"


#include <algorithm>
#include <cctype>

namespace murmex::test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

std::string LlmRequest::header(const std::string& name) const {
  // Names are stored lower-cased, so the lookup lowers its argument too. A missing header and an
  // empty one look the same to the caller.
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

nlohmann::ordered_json LlmRequest::json() const { return nlohmann::ordered_json::parse(body); }

LlmReply LlmReply::json(int status, std::string reason, std::string body) {
  LlmReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.pieces = {std::move(body)};
  return r;
}

LlmReply LlmReply::anthropic_blocks(const nlohmann::json& blocks) {
  nlohmann::json body = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", blocks},
                         {"stop_reason", "end_turn"}};
  return json(200, "OK", body.dump());
}

LlmReply LlmReply::anthropic_text(const std::string& text) {
  return anthropic_blocks(nlohmann::json::array({{{"type", "text"}, {"text", text}}}));
}

LlmReply LlmReply::openai_text(const std::string& text) {
  nlohmann::json body = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices", nlohmann::json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", text}}},
                                          {"finish_reason", "stop"}}})}};
  return json(200, "OK", body.dump());
}

LlmReply LlmReply::openai_stream(const std::vector<std::string>& pieces) {
  LlmReply r;
  r.content_type = "text/event-stream";
  r.chunked = true;
  for (const auto& p : pieces) {
    nlohmann::json chunk = {{"object", "chat.completion.chunk"},
                            {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", p}}}}})}};
    r.pieces.push_back("data: " + chunk.dump() + "\n\n");
  }
  r.pieces.push_back("data: [DONE]\n\n");
  return r;
}

LlmReply LlmReply::openai_answer(const LlmRequest& request, const std::string& text) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  // A body that does not parse becomes a discarded value, not an exception, and gets the whole
  // answer.
  if (!body.is_object() || body.value("stream", false) != true) return openai_text(text);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    // Searching from start + 1 keeps each space at the front of the word after it: "a b c" becomes
    // "a", " b", " c", which join back to the exact text. Empty text yields no pieces, so only the
    // DONE event is streamed.
    size_t next = text.find(' ', start + 1);
    if (next == std::string::npos) next = text.size();
    pieces.push_back(text.substr(start, next - start));
    start = next;
  }
  return openai_stream(pieces);
}

LlmPeer::Handler LlmPeer::openai_answering(std::string text) {
  return [text](const LlmRequest& r) { return LlmReply::openai_answer(r, text); };
}

LlmPeer::LlmPeer(LlmReply fixed) : LlmPeer([fixed](const LlmRequest&) { return fixed; }) {}

LlmPeer::LlmPeer(Handler handler) : handler_(std::move(handler)) {
  listener_.start([this](int fd) { answer(fd); });
}

LlmPeer::~LlmPeer() {
  {
    // Set under the lock so that a thread about to sleep in wait_or_stop cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Joins the connection threads while the members they use still exist.
  listener_.stop();
}

std::string LlmPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

std::vector<LlmRequest> LlmPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// True when the full time passed, false when the peer is stopping and the caller should give up.
bool LlmPeer::wait_or_stop(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stop_; });
}

void LlmPeer::answer(int fd) {
  // Bounded: these are test requests.
  auto got = read_request(fd, -1, 10'000, 16u << 20);
  if (!got) return;
  LlmRequest req{std::move(got->method), std::move(got->target), std::move(got->headers), std::move(got->body)};
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a client that has its reply finds its request in
    // requests().
    requests_.push_back(req);
  }
  LlmReply reply = handler_(req);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\nContent-Type: " +
                     reply.content_type + "\r\n";
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    size_t total = 0;
    for (const auto& p : reply.pieces) total += p.size();
    // A cut reply announces 64 bytes more than it sends: 10 bytes of pieces give a length of 74,
    // so the client sees the body end early.
    head += "Content-Length: " + std::to_string(total + (reply.cut ? 64 : 0)) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  for (const auto& piece : reply.pieces) {
    if (reply.piece_delay.count() > 0 && !wait_or_stop(reply.piece_delay)) return;
    // The chunk size is in hex, so 26 bytes go out as "1a". A chunked piece must not be empty, as
    // a zero size ends the body.
    if (!send_all(fd, reply.chunked ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece)) return;
  }
  if (reply.stall.count() > 0 && !wait_or_stop(reply.stall)) return;
  if (reply.cut) return;
  // The zero-size chunk marks a complete body; a cut reply returns before it.
  if (reply.chunked) send_all(fd, "0\r\n\r\n");
}

}  // namespace murmex::test
