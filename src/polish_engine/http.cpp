/*
 * Runs one blocking libcurl exchange per call and turns its outcome into a Response or a
 * TransferError. Both public calls go through perform, which keeps a Transfer on its stack and
 * hands its address to the curl callbacks. The header callback records the status first, so the
 * body callback can choose between sink and buffer. The callbacks can only signal failure by their
 * return value, so they leave flags in the Transfer that perform reads afterwards to name the
 * cause.
 */
#include "polish_engine/http.h"

#include <curl/curl.h>

#include <memory>

namespace murmex::polish_http {

namespace {

struct Transfer {
  Response response;
  const BodySink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Counts streamed and buffered bytes alike, so the size bound also holds when a sink takes the
  // body.
  size_t received = 0;
  size_t max_body = 0;  // a lying server must not fill memory
  bool too_large = false;
  bool sink_stopped = false;
  bool got_status = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each status line (after a 100 Continue too) starts a new answer.
  if (line.starts_with("HTTP/")) {
    // The status is needed before the first body byte to pick sink or buffer.
    t->got_status = true;
    t->response.reason.clear();
    // Resetting to 0 matters because the digits are added to the old value: "HTTP/1.1 503 Service
    // Unavailable" gives 5, 50, 503. A line without a second space, such as "HTTP/2 200", leaves
    // the reason empty.
    t->response.status = 0;
    auto first = line.find(' ');
    for (size_t i = first == std::string_view::npos ? line.size() : first + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      t->response.status = t->response.status * 10 + (line[i] - '0');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view phrase = line.substr(second + 1);
      while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) phrase.remove_suffix(1);
      t->response.reason = std::string(phrase);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received += n;
  // The check comes before the chunk is used, so neither sink nor buffer sees bytes past the
  // bound. Returning 0 for a non-empty chunk makes curl stop with a write error.
  if (t->received > t->max_body) {
    t->too_large = true;
    return 0;
  }
  // post_json passes a pointer even for an empty function, hence the second test. Error bodies are
  // buffered and never reach the sink.
  if (t->sink && *t->sink && t->response.status >= 200 && t->response.status <= 299) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

std::expected<Response, TransferError> perform(const Request& request, const std::string* post_body,
                                               const BodySink* sink) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(TransferError{"out of memory"});
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  if (post_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for bigger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  const std::string agent = user_agent();
  Transfer t;
  t.sink = sink;
  t.cancel = request.cancel;
  t.max_body = request.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (post_body) {
    // curl keeps only the pointer to the body, which must live until perform returns. The explicit
    // size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // curl reads 0 as no limit at all, so a zero or negative timeout becomes 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, request.timeout.count())));
  // Keeps curl from using signals for timeouts, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (request.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // curl calls the progress function only when this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) t.response.status = status;
  // An HTTP error status still gives CURLE_OK here, so a 404 or 503 is returned as a Response and
  // the caller must check the status.
  if (rc != CURLE_OK) {
    TransferError e;
    e.response_started = t.got_status;
    // The flags are needed because an oversized body and a stopping sink both end in the same curl
    // write error.
    if (t.too_large) {
      e.message = "response body larger than " + std::to_string(t.max_body) + " bytes";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      e.message = "cancelled";
      e.cancelled = true;
    } else if (t.sink_stopped) {
      e.message = "stopped by reader";
    } else {
      e.message = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
      e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    }
    return std::unexpected(std::move(e));
  }
  return std::move(t.response);
}

}  // namespace

std::string user_agent() { return std::string("murmex/") + MURMEX_VERSION; }

std::string Response::status_text() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::expected<Response, TransferError> get(const Request& request) { return perform(request, nullptr, nullptr); }

std::expected<Response, TransferError> post_json(const Request& request, const std::string& body,
                                                 const BodySink& sink) {
  return perform(request, &body, &sink);
}

}  // namespace murmex::polish_http
