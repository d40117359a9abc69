/*
 * Sends a text with a system prompt to an Anthropic-style or OpenAI-style HTTP endpoint through
 * libcurl and returns the rewritten text or an error message. The provider type "anthropic"
 * selects one path, auth header, body and answer format; every other provider type takes the
 * OpenAI form, which can also stream to a preview callback. The coroutine polish copies the engine
 * and the request and runs polish_blocking on a worker thread. That method and check_connection
 * both go through post_json, which blocks until the exchange ends. An atomic flag lets a dropped
 * polish call stop its transfer through curl's progress callback.
 */
#include "polish_engine/cloud/engine.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "utils/json_input.h"
#include "polish_engine/streaming.h"
#include "polish_engine/templates.h"
#include "utils/runtime.h"
#include "utils/unicode.h"

namespace murmex {

namespace {

using Json = nlohmann::json;  // sorted keys, as the OpenAI-style bodies want
using OrderedJson = nlohmann::ordered_json;

constexpr int kPolishMaxTokens = 4096;
// The check looks at the status alone, so a few tokens of answer are enough.
constexpr int kCheckMaxTokens = 4;
constexpr std::string_view kAnthropicVersion = "2023-06-01";
// A connection check's answer (or error page) stays under this; polish
// answers are bounded by their input (max_polish_body_bytes).
constexpr size_t kMaxCheckBodyBytes = 4u << 20;
// Coding-plan endpoints of one provider (domestic and international hosts).
constexpr std::array<std::string_view, 2> kCodingPlanHosts = {"coding.dashscope.aliyuncs.com",
                                                             "coding-intl.dashscope.aliyuncs.com"};

// These bases carry no "/v1" because get_api_url appends a path that begins with it. An unknown
// provider gets the OpenAI host.
std::string default_base(std::string_view provider) {
  if (provider == "anthropic") return "https://api.anthropic.com";
  if (provider == "cerebras") return "https://api.cerebras.ai";
  if (provider == "openrouter") return "https://openrouter.ai/api";
  return "https://api.openai.com";
}

bool is_anthropic(const CloudPolishConfig& c) { return c.provider_type == "anthropic"; }

// A 3xx counts as a failure: post_json does not tell curl to follow redirects, so a redirect is
// the final answer.
bool success_status(long status) { return status >= 200 && status <= 299; }

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// ---- One HTTP exchange over libcurl ------------------------------------------

struct Exchange {
  // Independent of status: a transfer that times out halfway through the body has an error here
  // and 200 there, so callers look at both.
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string error;  // curl's own description when rc != CURLE_OK
  std::string body;   // collected unless a sink consumed it
  // Also set when the body would pass max_body, even if there is no sink.
  bool aborted_by_sink = false;
};

// Receives the body of a 2xx answer piece by piece; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

// Borrowed pointers into the frame of post_json and its caller, good only while curl_easy_perform
// runs. sink and abandoned may be null.
struct Transfer {
  CURL* curl = nullptr;
  Exchange* out = nullptr;
  const BodySink* sink = nullptr;
  const std::atomic<bool>* abandoned = nullptr;
  size_t max_body = 0;
};

// curl's write callback. Returning fewer bytes than it was given makes curl end the transfer with
// CURLE_WRITE_ERROR, which is how both the sink and the size limit stop it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view piece(data, n);
  long status = 0;
  // The headers have arrived by the time body bytes do, so the status is known. An error body is
  // therefore collected even on a streaming request, and the sink sees only 2xx data.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->sink && *t->sink && success_status(status)) {
    if (!(*t->sink)(piece)) {
      t->out->aborted_by_sink = true;
      return 0;
    }
    return n;
  }
  // Tested before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, a piece of 2 fits, while a piece of 3 stops the transfer and leaves the 8.
  if (t->out->body.size() + n > t->max_body) {
    t->out->aborted_by_sink = true;
    return 0;
  }
  t->out->body.append(piece);
  return n;
}

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. curl also calls this while no
// data moves, so a stalled request notices the flag too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abandoned && t->abandoned->load(std::memory_order_acquire) ? 1 : 0;
}

// Blocks the calling thread for the whole exchange and uses a new curl handle each time. It
// reports failures in the result: rc and error for the transfer, status for the server's answer.
Exchange post_json(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& payload, std::chrono::seconds timeout, const std::string& user_agent,
                   const BodySink* sink, const std::atomic<bool>* abandoned, size_t max_body) {
  Exchange out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.rc = CURLE_OUT_OF_MEMORY;
    out.error = "out of memory";
    return out;
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // A header name with no value removes the header. Without this, curl may send "Expect:
  // 100-continue" with a larger body and wait for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");
  // curl keeps only the pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
  Transfer t{curl.get(), &out, sink, abandoned, max_body};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The payload is not copied either. Its size is given separately so that curl does not measure
  // it as a C string.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  // Covers the whole exchange, from connecting to the last body byte. A value of 0 would mean no
  // limit to curl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The base URL comes from the configuration, so curl's other schemes, such as file, are refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only while this is 0; with the default, the abandoned flag
  // would go unread.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  out.rc = curl_easy_perform(c);
  // Read after a failure as well: a status above 0 tells the callers that the answer had already
  // begun.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (out.rc != CURLE_OK) {
    // curl does not fill the buffer for every error, so its general text for the code is the
    // fallback.
    out.error = error_buffer[0] ? error_buffer : curl_easy_strerror(out.rc);
    // A stop by the sink gets this text too. The streaming branch of polish_blocking therefore
    // looks at its own stream_error first.
    if (out.aborted_by_sink && out.rc == CURLE_WRITE_ERROR) out.error = "response body too large";
    if (out.rc == CURLE_ABORTED_BY_CALLBACK) out.error = "request abandoned";
  }
  return out;
}

// ---- Masking what a provider's error body may echo ------------------------------

bool token_char(char c) {
  // Includes the punctuation of base64, its URL form and dotted tokens, so that such a key is
  // judged as one piece. Quotes, colons and blanks end a token.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Judges one token by its likeness to the configured key, then by common key prefixes, then by its
// shape. A false result means only that none of these rules matched.
bool looks_like_secret(std::string_view token, std::string_view key) {
  // Lets ordinary short words such as "invalid" through.
  if (token.size() < 8) return false;
  std::string_view trimmed_key = key;
  while (!trimmed_key.empty() && trimmed_key.front() == ' ') trimmed_key.remove_prefix(1);
  while (!trimmed_key.empty() && trimmed_key.back() == ' ') trimmed_key.remove_suffix(1);
  // The whole key inside a longer token, for instance behind "key=". The minimum of 4 keeps a tiny
  // key from matching ordinary words.
  if (trimmed_key.size() >= 4 && token.find(trimmed_key) != std::string_view::npos) return true;
  // The reverse case: a piece of the key, at least 8 characters long, as when a provider quotes
  // only its beginning.
  if (trimmed_key.size() >= 8 && trimmed_key.find(token) != std::string_view::npos) return true;
  if (token.starts_with("sk-") || token.starts_with("sk_") || token.starts_with("key-")) return true;
  bool digit = false, letter = false;
  for (char c : token) {
    digit |= c >= '0' && c <= '9';
    letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // Long words without a digit and long numbers without a letter stay readable; a mix of both from
  // 20 characters up is masked.
  return token.size() >= 20 && digit && letter;
}

// The first 200 characters of a body, with bearer tokens and anything that
// looks like a key replaced by "***".
std::string masked_body_excerpt(std::string_view body, std::string_view key) {
  std::string out;
  // Set when the token just read was "bearer" in any case. Separators do not clear it, so both
  // "Bearer abc" and "Bearer: abc" lose their "abc", however short it is.
  bool after_bearer = false;
  size_t i = 0;
  while (i < body.size()) {
    if (!token_char(body[i])) {
      out.push_back(body[i++]);
      continue;
    }
    size_t j = i;
    while (j < body.size() && token_char(body[j])) ++j;
    std::string_view token = body.substr(i, j - i);
    if (after_bearer || looks_like_secret(token, key)) {
      out += "***";
    } else {
      out.append(token);
    }
    after_bearer = unicode::equals_ignore_ascii_case(token, "bearer");
    i = j;
  }
  // Cut after masking, since a key sliced at the limit might no longer be recognised, and cut by
  // code points so that no UTF-8 sequence is split.
  std::u32string chars = unicode::decode(out);
  if (chars.size() > 200) chars.resize(200);
  return unicode::encode(chars);
}

}  // namespace

// Gives the code with its standard phrase, as in "404 Not Found". A code missing from the table,
// say 418, gives "418 <unknown status code>".
std::string http_status_text(long code) {
  static const std::pair<long, std::string_view> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string out = std::to_string(code);
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return out + " " + std::string(phrase);
  return out + " <unknown status code>";
}

CloudPolishEngine::CloudPolishEngine(CloudPolishConfig config) : config_(std::move(config)) {
  // Read once, at construction; copies of the engine carry the value along. A blank variable ends
  // up like an unset one, because get_user_agent tests for empty.
  if (const char* ua = std::getenv("MURMEX_CODING_PLAN_USER_AGENT")) coding_plan_user_agent_ = unicode::trim(ua);
}

// Accepts a bare host, a base ending in "/v1" or a complete endpoint. For an OpenAI-style
// provider, "host/proxy/" becomes "host/proxy/v1/chat/completions", "host/v1" becomes
// "host/v1/chat/completions", and a base that already ends in "/chat/completions" is kept.
std::string CloudPolishEngine::get_api_url() const {
  const std::string path = is_anthropic(config_) ? "/v1/messages" : "/v1/chat/completions";
  if (config_.base_url.empty()) return default_base(config_.provider_type) + path;
  std::string base = config_.base_url;
  while (base.ends_with('/')) base.pop_back();
  if (base.ends_with("/messages") || base.ends_with("/chat/completions") || base.ends_with(path)) return base;
  // Skips the three characters of "/v1" in the path, which would otherwise appear twice.
  if (base.ends_with("/v1")) return base + path.substr(3);
  return base + path;
}

std::pair<std::string, std::string> CloudPolishEngine::get_auth_header() const {
  if (is_anthropic(config_)) return {"x-api-key", config_.api_key};
  return {"Authorization", "Bearer " + config_.api_key};
}

// Searches anywhere in the base URL, so scheme, port and path do not matter. The result decides on
// the user agent and on the enable_thinking field; an empty base URL gives false.
bool CloudPolishEngine::is_coding_plan_endpoint() const {
  for (auto host : kCodingPlanHosts)
    if (config_.base_url.find(host) != std::string::npos) return true;
  return false;
}

std::string CloudPolishEngine::get_user_agent() const {
  if (is_coding_plan_endpoint() && !coding_plan_user_agent_.empty()) return coding_plan_user_agent_;
  return std::string("murmex/") + MURMEX_VERSION;
}

// Writes the log record as well as building the message, so call it once per failure. On a timeout
// curl's own text goes to the log only, and the message names the limit and the stage instead.
std::string CloudPolishEngine::format_request_error(bool timed_out, std::string_view stage, std::string_view error,
                                                    std::chrono::seconds timeout) const {
  const std::string url = get_api_url();
  const std::string where = "(provider=" + config_.provider_type + ", model=" + config_.model + ", url=" + url + ")";
  if (timed_out) {
    log::error("cloud_polish_request_timeout", {{"provider", config_.provider_type},
                                                {"model", config_.model},
                                                {"url", url},
                                                {"timeout_secs", static_cast<int64_t>(timeout.count())},
                                                {"stage", stage},
                                                {"error", error}});
    return "Cloud polish request timed out after " + std::to_string(timeout.count()) + "s during " +
           std::string(stage) + " " + where;
  }
  log::error("cloud_polish_request_failed", {{"provider", config_.provider_type},
                                             {"model", config_.model},
                                             {"url", url},
                                             {"stage", stage},
                                             {"error", error}});
  return std::string(stage) + " failed " + where + ": " + std::string(error);
}

// The fixed core prompt comes first, then the user's rules if there are any, then the vocabulary
// and reference sections. The length of the result also counts towards the time limit.
std::string CloudPolishEngine::build_system_prompt(const SystemContext& context) {
  std::string prompt(CLOUD_CORE_PROMPT);
  if (!context.system_prompt.empty()) prompt += "\n\nUSER RULES:\n" + context.system_prompt;
  const std::optional<std::string> sections[] = {context.vocabulary_section(), context.reference_context_section()};
  append_prompt_sections(prompt, sections);
  return prompt;
}

// Allows 5 s for up to 1000 bytes and 5 s more for each further 1000 begun, up to 30 s. For 2500
// bytes the excess is 1500, which rounds up to 2 steps and gives 15 s; the ceiling is reached at
// 5001 bytes.
std::chrono::seconds CloudPolishEngine::request_timeout(size_t n) {
  // The sizes are unsigned, so subtracting without this test would wrap to a huge excess for short
  // input.
  const size_t excess = n > 1000 ? n - 1000 : 0;
  const size_t steps = (excess + 999) / 1000;
  return std::chrono::seconds(std::min<size_t>(5 + 5 * steps, 30));
}

// Runs on the calling thread until the exchange ends. abandoned may be null; then only the time
// limit ends a stuck transfer. A well-formed 2xx answer that holds no text is a success with
// nothing written to result.text.
std::expected<PolishResult, std::string> CloudPolishEngine::polish_blocking(const PolishRequest& request,
                                                                            const std::atomic<bool>* abandoned) const {
  if (config_.api_key.empty()) return std::unexpected(std::string("Cloud polish API key not configured"));
  if (config_.model.empty()) return std::unexpected(std::string("Cloud polish model not configured"));
  const auto start = std::chrono::steady_clock::now();
  const std::string& text = request.text;
  const std::string system = build_system_prompt(request.context);
  // The prompt counts too: 300 bytes of text with a prompt of 3000 give 3300 bytes and 20 s.
  const auto timeout = request_timeout(system.size() + text.size());
  const std::string url = get_api_url();
  const bool anthropic = is_anthropic(config_);
  // The records carry the lengths of prompt and text, not their content, since the text is what
  // the user dictated.
  log::info("cloud_polish_request", {{"provider", config_.provider_type},
                                     {"model", config_.model},
                                     {"base_url", config_.base_url},
                                     {"enable_thinking", config_.enable_thinking},
                                     {"timeout_secs", static_cast<int64_t>(timeout.count())},
                                     {"system_prompt_len", system.size()},
                                     {"text_len", text.size()}});

  std::vector<std::pair<std::string, std::string>> headers;
  headers.push_back(get_auth_header());
  if (anthropic) headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  headers.emplace_back("Content-Type", "application/json");

  PolishResult result;
  result.engine_type = PolishEngineType::Cloud;
  // Stays 0 unless the answer is streamed; only the stream reader measures generation.
  result.generation_ms = 0;

  auto transport_failure = [&](const Exchange& ex) {
    // A refused connection leaves status 0 and is reported as "HTTP request"; a timeout in the
    // middle of a 200 answer is reported as "HTTP response read".
    const std::string_view stage = ex.status > 0 ? "HTTP response read" : "HTTP request";
    return format_request_error(ex.rc == CURLE_OPERATION_TIMEDOUT, stage, ex.error, timeout);
  };
  auto api_error = [&](const Exchange& ex) {
    // Only the length of the body is logged and the message leaves it out, because an error page
    // may echo the dictated text.
    log::error("cloud_polish_api_error", {{"status", ex.status}, {"body_len", ex.body.size()}});
    return "API error (" + http_status_text(ex.status) + ")";
  };

  if (anthropic) {
    // Keeps the fields in the order they are set here, where Json would sort them.
    OrderedJson body;
    body["model"] = config_.model;
    body["max_tokens"] = kPolishMaxTokens;
    // Anthropic's API takes the system prompt as a field of its own, not as a message with a role.
    body["system"] = system;
    body["messages"] = OrderedJson::array({OrderedJson{{"role", "user"}, {"content", text}}});
    // Mentioned only to switch thinking off; when it is enabled the field is left out.
    if (!config_.enable_thinking) body["thinking"] = OrderedJson{{"type", "disabled"}};
    log::debug("cloud_polish_anthropic_request_start",
               {{"url", url}, {"model", config_.model}, {"timeout_secs", static_cast<int64_t>(timeout.count())}});
    log::info("cloud_polish_anthropic_request_prepared", {{"model", config_.model},
                                                          {"system_prompt_len", system.size()},
                                                          {"user_message_len", text.size()},
                                                          {"max_tokens", kPolishMaxTokens},
                                                          {"thinking_disabled", !config_.enable_thinking}});
    // Without a sink the whole answer is collected first, so this branch makes no use of a preview
    // callback.
    Exchange ex = post_json(url, headers, body.dump(), timeout, get_user_agent(), nullptr, abandoned,
                            max_polish_body_bytes(text));
    // Tested before the status, because a broken transfer can carry a 200 and half a body.
    if (ex.rc != CURLE_OK) return std::unexpected(transport_failure(ex));
    if (!success_status(ex.status)) return std::unexpected(api_error(ex));
    log::debug("cloud_polish_anthropic_response_received", {{"body_len", ex.body.size()}});
    // The answer holds dictated text: the bounded reader's errors never quote it.
    auto parsed = json_input::parse<Json>(ex.body);
    if (!parsed) return std::unexpected("Failed to parse response: " + parsed.error());
    if (!parsed->is_object() || !parsed->contains("content") || !(*parsed)["content"].is_array())
      return std::unexpected(std::string("Failed to parse response: missing field `content`"));
    // Takes the first block with a text string and ignores later ones. With thinking enabled, a
    // block without "text" may come first and is passed over. The type tests matter because the
    // JSON library throws on a mismatch, while this method reports errors by value.
    for (const auto& block : (*parsed)["content"]) {
      if (block.is_object() && block.contains("text") && block["text"].is_string()) {
        result.text = block["text"].get<std::string>();
        break;
      }
    }
  } else {
    // Streams only when there is a callback and it is not empty; otherwise one plain answer is
    // requested.
    const bool streaming = request.preview_callback && *request.preview_callback;
    Json body;  // sorted keys
    body["model"] = config_.model;
    body["max_tokens"] = kPolishMaxTokens;
    body["stream"] = streaming;
    body["messages"] =
        Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", text}}});
    // Not a field of OpenAI's own chat API, so only the coding-plan hosts receive it.
    if (is_coding_plan_endpoint()) body["enable_thinking"] = config_.enable_thinking;
    // A routing preference for OpenRouter, unrelated to the provider type in the configuration.
    if (config_.provider_type == "openrouter") body["provider"] = Json{{"order", Json::array({"Cerebras"})}};
    log::debug("cloud_polish_openai_request_start", {{"url", url},
                                                     {"model", config_.model},
                                                     {"enable_thinking", config_.enable_thinking},
                                                     {"timeout_secs", static_cast<int64_t>(timeout.count())}});
    log::info("cloud_polish_openai_request_prepared", {{"model", config_.model},
                                                       {"system_prompt_len", system.size()},
                                                       {"user_message_len", text.size()},
                                                       {"stream", streaming},
                                                       {"enable_thinking", config_.enable_thinking}});
    // The sink below refers to this reader and to stream_error, so both are declared before it and
    // must outlive post_json.
    OpenAiStreamReader reader("cloud_polish", request.preview_callback);
    std::string stream_error;
    BodySink sink;
    if (streaming)
      sink = [&](std::string_view bytes) {
        auto fed = reader.feed(bytes);
        if (!fed) stream_error = fed.error();
        // on_body passes 2xx data to the sink without applying max_body, so the gathered text gets
        // its limit here.
        if (fed && reader.text().size() > max_polish_reply_bytes(text))
          stream_error = reader.read_failed("response body too large");
        return stream_error.empty();
      };
    Exchange ex = post_json(url, headers, body.dump(), timeout, get_user_agent(), streaming ? &sink : nullptr,
                            abandoned, max_polish_body_bytes(text));
    // A streaming request that got an error status, or none at all, goes to the other branch,
    // where its body has been collected in the usual way.
    if (streaming && success_status(ex.status)) {
      // Must come before the test of rc: when the sink stops the transfer, curl reports a write
      // error whose text would hide the real cause.
      if (!stream_error.empty()) return std::unexpected(stream_error);
      if (ex.rc != CURLE_OK) return std::unexpected(reader.read_failed(ex.error));
      // Called only after a complete transfer, when the reader has been given every byte.
      auto answer = reader.finish();
      if (!answer) return std::unexpected(answer.error());
      result.text = std::move(answer->text);
      result.time_to_first_token_ms = answer->time_to_first_token_ms;
      result.timings = answer->timings;
      result.generation_ms = answer->elapsed_ms;
    } else {
      if (ex.rc != CURLE_OK) return std::unexpected(transport_failure(ex));
      if (!success_status(ex.status)) return std::unexpected(api_error(ex));
      log::debug("cloud_polish_openai_response_received", {{"body_len", ex.body.size()}});
      auto parsed = json_input::parse<Json>(ex.body);
      if (!parsed) return std::unexpected("Failed to parse response: " + parsed.error());
      if (!parsed->is_object() || !parsed->contains("choices") || !(*parsed)["choices"].is_array())
        return std::unexpected(std::string("Failed to parse response: missing field `choices`"));
      const Json& choices = (*parsed)["choices"];
      // Uses the first choice only. An empty list, or a null content, leaves the text as it was
      // and is not an error.
      if (!choices.empty() && choices[0].is_object() && choices[0].contains("message")) {
        const Json& message = choices[0]["message"];
        if (message.is_object() && message.contains("content") && message["content"].is_string())
          result.text = message["content"].get<std::string>();
      }
    }
  }

  // Covers the whole call, including building the prompt and parsing, unlike generation_ms.
  result.duration_ms = ms_since(start);
  // Logs a missing timing as "none", so it cannot be taken for a measured 0.
  auto opt = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  log::info("cloud_polish_complete", {{"provider", config_.provider_type},
                                      {"model", config_.model},
                                      {"input_len", text.size()},
                                      {"output_len", result.text.size()},
                                      {"duration_ms", result.duration_ms},
                                      {"model_load_ms", opt(result.timings.model_load_ms)},
                                      {"context_create_ms", opt(result.timings.context_create_ms)},
                                      {"prefill_ms", opt(result.timings.prefill_ms)},
                                      {"inference_ms", opt(result.timings.inference_ms)},
                                      {"time_to_first_token_ms", opt(result.time_to_first_token_ms)},
                                      {"generation_ms", opt(result.generation_ms)}});
  return result;
}

// Takes the request by value because the coroutine may outlive the caller's copy.
boost::asio::awaitable<std::expected<PolishResult, std::string>> CloudPolishEngine::polish(PolishRequest request) {
  // Set when this call is dropped (its task aborted), so the transfer stops
  // instead of running on to its time limit.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The destructor runs when the coroutine finishes and also when its frame is destroyed while
  // suspended. After a normal finish the transfer is over, so setting the flag has no effect. The
  // release store pairs with the acquire load in on_progress.
  struct AbandonOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~AbandonOnExit() { flag->store(true, std::memory_order_release); }
  } guard{abandoned};
  // The worker can go on for a while after this coroutine and the engine are gone, so it gets
  // copies of its own. The lambda below captures the shared pointers by value for the same reason.
  auto engine = std::make_shared<CloudPolishEngine>(*this);
  auto shared_request = std::make_shared<PolishRequest>(std::move(request));
  auto work = [engine, shared_request, abandoned] { return engine->polish_blocking(*shared_request, abandoned.get()); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

// Sends a tiny request on the calling thread, never streamed. Any 2xx status is a success, and the
// answer's body is not parsed.
std::expected<void, PolishRequestError> CloudPolishEngine::check_connection(std::chrono::seconds timeout) const {
  auto plain = [](std::string message) { return PolishRequestError{std::move(message), false, ""}; };
  // Trimmed only for this test, so a key made of blanks counts as missing; the headers use the key
  // as it is stored.
  if (unicode::trim(config_.api_key).empty()) return std::unexpected(plain("Cloud polish API key not configured"));
  if (unicode::trim(config_.model).empty()) return std::unexpected(plain("Cloud polish model not configured"));

  const std::string url = get_api_url();
  const bool anthropic = is_anthropic(config_);
  std::string payload;
  if (anthropic) {
    Json body;  // sorted keys, unlike the polishing body
    body["model"] = config_.model;
    body["max_tokens"] = kCheckMaxTokens;
    body["system"] = "Return ok.";
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", "ok"}}});
    if (!config_.enable_thinking) body["thinking"] = Json{{"type", "disabled"}};
    payload = body.dump();
    log::debug("cloud_polish_anthropic_check_start",
               {{"url", url}, {"model", config_.model}, {"timeout_secs", static_cast<int64_t>(timeout.count())}});
  } else {
    Json body;  // sorted keys
    body["model"] = config_.model;
    body["max_tokens"] = kCheckMaxTokens;
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", "Reply with ok."}}});
    // Off whatever the configuration says, unlike in the polishing body.
    if (is_coding_plan_endpoint()) body["enable_thinking"] = false;
    if (config_.provider_type == "openrouter") body["provider"] = Json{{"order", Json::array({"Cerebras"})}};
    payload = body.dump();
    log::debug("cloud_polish_openai_check_start",
               {{"url", url}, {"model", config_.model}, {"timeout_secs", static_cast<int64_t>(timeout.count())}});
  }
  std::vector<std::pair<std::string, std::string>> headers;
  headers.push_back(get_auth_header());
  if (anthropic) headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  headers.emplace_back("Content-Type", "application/json");

  // Has neither a sink nor an abandoned flag, so the caller's timeout is what bounds the wait.
  Exchange ex = post_json(url, headers, payload, timeout, get_user_agent(), nullptr, nullptr, kMaxCheckBodyBytes);
  if (ex.rc != CURLE_OK) {
    // Decides the second member of the error: true for a failed transfer such as a refused
    // connection, false for a timeout. Configuration errors and error statuses go through plain,
    // which also sets it to false and leaves the last member empty.
    const bool timed_out = ex.rc == CURLE_OPERATION_TIMEDOUT;
    const std::string_view stage = ex.status > 0 ? "connection check response read" : "connection check";
    return std::unexpected(
        PolishRequestError{format_request_error(timed_out, stage, ex.error, timeout), !timed_out, ex.error});
  }
  if (!success_status(ex.status)) {
    // A provider's error body can echo the key: log its length only, and
    // keep a short masked excerpt for the message.
    log::error("cloud_polish_check_api_error", {{"status", ex.status}, {"body_len", ex.body.size()}});
    // A rejected key gives, for example, "API error (401 Unauthorized): " followed by the excerpt.
    // Masking needs the configured key to recognise an echo of it.
    return std::unexpected(
        plain("API error (" + http_status_text(ex.status) + "): " + masked_body_excerpt(ex.body, config_.api_key)));
  }
  return {};
}

}  // namespace murmex
