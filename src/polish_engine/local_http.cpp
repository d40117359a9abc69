/*
 * Checks the model file, sends one chat request to the local server and shapes the reply into a
 * PolishResult. The coroutine polish_via_local_http takes a copy of the current runtime
 * configuration and passes the work to run_exchange, which moves it to the blocking pool. There
 * call_local_openai_api builds the JSON and reads the answer, either whole or through a stream
 * reader when a preview callback is set. Nothing here starts the server, which must already be
 * answering. The URL helpers also serve the health probe.
 */
#include "polish_engine/local_http.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "utils/json_input.h"
#include "polish_engine/http.h"
#include "polish_engine/local_runtime.h"
#include "polish_engine/streaming.h"
#include "state/settings.h"
#include "utils/download_marker.h"
#include "utils/paths.h"
#include "utils/runtime.h"
#include "utils/unicode.h"

namespace murmex {

namespace {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;

constexpr int kMaxTokens = 20480;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kLocalPrompt =
    "Polish transcript. Fix clear STT mistakes, punctuation, grammar, names and terms. Preserve meaning, facts, "
    "order, language and tone. Do not answer, summarize or add info. Output plain text only.";

struct LocalOpenAiConfig {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  // Only a view that travels to the pool thread, so the text behind it must outlive the job. The
  // tags set by make_local_polish_engine are string literals.
  std::string_view engine;
  bool disable_thinking = false;
};

struct Exchange {
  std::string answer;
  PolishRuntimeTimings timings;
  // This and generation_ms are filled only from a streamed reply; a whole reply leaves them at
  // their defaults.
  std::optional<uint64_t> time_to_first_token_ms;
  uint64_t generation_ms = 0;
};

std::string strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string format_local_request_error(const LocalOpenAiConfig& c, const std::string& url,
                                       const polish_http::TransferError& error, std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: a limit of 1500 ms is reported as 1s.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (error.timed_out) {
    log::error("local_polish_http_request_timeout", {{"engine", c.engine},
                                                     {"model", c.model},
                                                     {"url", url},
                                                     {"timeout_secs", secs},
                                                     {"error", error.message}});
    return "Local polish timed out after " + std::to_string(secs) + "s (model=" + c.model + ", url=" + url + ")";
  }
  log::error("local_polish_http_request_failed",
             {{"engine", c.engine}, {"model", c.model}, {"url", url}, {"error", error.message}});
  return "Local polish server unavailable (model=" + c.model + ", url=" + url + "): " + error.message;
}

// Blocking; runs on the blocking pool.
std::expected<Exchange, std::string> call_local_openai_api(const LocalOpenAiConfig& c, const SystemContext& context,
                                                           const std::string& text, std::chrono::milliseconds limit,
                                                           const PolishPreviewCallback& preview,
                                                           const std::atomic<bool>* cancel) {
  const std::string url = local_api_url(c.base_url);
  const std::string prompt = build_local_system_prompt(context, c.disable_thinking);
  Json body;
  body["model"] = c.model;
  body["max_tokens"] = kMaxTokens;
  body["temperature"] = 0.0;
  // The preview callback alone decides between a streamed and a whole reply, and every later
  // branch on preview or reader follows from it.
  body["stream"] = static_cast<bool>(preview);
  // Thinking is switched off in three places: these two fields and the "/no_think" line that
  // build_local_system_prompt adds.
  if (c.disable_thinking) {
    body["enable_thinking"] = false;
    body["chat_template_kwargs"] = {{"enable_thinking", false}};
  }
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", prompt}}, Json{{"role", "user"}, {"content", text}}});
  // With the default handler dump throws on invalid UTF-8; replace puts U+FFFD in its place, so
  // odd transcript bytes do not fail the call.
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  log::debug("local_polish_http_request_start",
             {{"engine", c.engine},
              {"url", url},
              {"model", c.model},
              {"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count()},
              {"max_tokens", kMaxTokens}});
  // Only lengths are logged here, not the prompt or the transcript.
  log::info("local_polish_http_request_prepared",
            {{"engine", c.engine}, {"system_prompt_len", prompt.size()}, {"user_message_len", text.size()}});

  // The raw cancel pointer stays valid because the Job running this call shares ownership of the
  // flag.
  polish_http::Request req{url, {}, limit, cancel};
  // A streamed body is mostly framing: its answer is bounded as it is read.
  if (!preview) req.max_body_bytes = max_polish_body_bytes(text);
  if (c.api_key) req.headers.push_back("Authorization: Bearer " + *c.api_key);
  std::optional<OpenAiStreamReader> reader;
  std::optional<std::string> reader_error;
  polish_http::BodySink sink;
  if (preview) {
    reader.emplace(std::string(c.engine), preview);
    const size_t max_answer = max_polish_reply_bytes(text);
    // Runs inside post_json on this same thread, so capturing locals by reference holds. The
    // length is tested after feed, so the text may pass the bound by what one chunk adds before
    // the transfer stops.
    sink = [&, max_answer](std::string_view bytes) {
      auto r = reader->feed(bytes);
      if (!r) reader_error = r.error();
      if (r && reader->text().size() > max_answer) reader_error = reader->read_failed("response body too large");
      return !reader_error;
    };
  }
  auto response = polish_http::post_json(req, payload, sink);
  // Must come before the response check: when the sink returns false, post_json fails as well, but
  // only with "stopped by reader", which would hide the real reason.
  if (reader_error) return std::unexpected(*reader_error);
  if (!response) {
    const auto& e = response.error();
    // A streamed body that broke off is a read failure, not an unreachable server.
    if (reader && e.response_started && !e.cancelled) return std::unexpected(reader->read_failed(e.message));
    return std::unexpected(format_local_request_error(c, url, e, limit));
  }
  // An error body never went through the sink, so the reader has seen nothing of it. Testing the
  // status first keeps finish from judging an empty stream.
  if (response->status < 200 || response->status > 299) {
    log::error("local_polish_http_api_error",
               {{"engine", c.engine}, {"status", response->status}, {"body_len", response->body.size()}});
    return std::unexpected("Local polish API error (" + response->status_text() + ")");
  }
  if (reader) {
    auto streamed = reader->finish();
    if (!streamed) return std::unexpected(streamed.error());
    return Exchange{std::move(streamed->text), streamed->timings, streamed->time_to_first_token_ms,
                    streamed->elapsed_ms};
  }
  log::debug("local_polish_http_response_received", {{"engine", c.engine}, {"response_len", response->body.size()}});
  auto answer = json_input::parse(response->body);
  if (!answer) return std::unexpected("Failed to parse local polish response: " + answer.error());
  const nlohmann::json& parsed = *answer;
  if (auto why = chat_body_shape_error(parsed)) return std::unexpected("Failed to parse local polish response: " + *why);
  // A missing choice, message or string content is no error here: the answer stays empty and
  // becomes an empty polish text.
  Exchange out;
  if (auto choices = parsed.find("choices"); choices != parsed.end() && choices->is_array() && !choices->empty()) {
    const auto& first = choices->front();
    if (auto m = first.find("message"); m != first.end() && m->is_object())
      if (auto content = m->find("content"); content != m->end() && content->is_string())
        out.answer = content->get<std::string>();
  }
  // Gives null for an absent key. The pointers lead into the parsed reply and must not outlive it.
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = parsed.find(key);
    return it == parsed.end() ? nullptr : &*it;
  };
  out.timings = PolishRuntimeTimings::from_response_parts(member("timings"), member("murmex_timings"));
  return out;
}

// Runs the blocking exchange on the blocking pool; a cancelled caller stops
// the transfer instead of leaving it running to its time limit.
asio::awaitable<std::expected<Exchange, std::string>> run_exchange(LocalOpenAiConfig c, SystemContext context,
                                                                   std::string text, std::chrono::milliseconds limit,
                                                                   PolishPreviewCallback preview) {
  // Shared by the cancellation handler and the job, so the flag lives until the last of them is
  // gone, whichever that is. Setting it makes curl's progress callback abort the transfer.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.slot().is_connected())
    cs.slot().assign([cancel](asio::cancellation_type) { cancel->store(true); });
  // Owns its data by value because it runs on a pool thread and must not depend on the coroutine's
  // parameters.
  struct Job {
    LocalOpenAiConfig c;
    SystemContext context;
    std::string text;
    std::chrono::milliseconds limit;
    PolishPreviewCallback preview;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::expected<Exchange, std::string> operator()() const {
      return call_local_openai_api(c, context, text, limit, preview, cancel.get());
    }
  };
  Job job{std::move(c), std::move(context), std::move(text), limit, std::move(preview), cancel};
  auto result = co_await rt::spawn_blocking(std::move(job));
  // Removes the handler once the exchange is over, so a later cancellation of the caller does not
  // reach this finished transfer's flag.
  if (cs.slot().is_connected()) cs.slot().clear();
  co_return result;
}

}  // namespace

std::string local_base_url() {
  const char* v = std::getenv("MURMEX_LOCAL_POLISH_BASE_URL");
  if (v && !unicode::trim(v).empty()) return v;
  return std::string(kDefaultLocalPolishBaseUrl);
}

std::optional<std::string> local_api_key() { return env_string("MURMEX_LOCAL_POLISH_API_KEY"); }

// Accepts a bare server address, one ending in "/v1" or the full endpoint. Trailing slashes go
// first, so "/v1/" becomes "/v1/chat/completions" and not "/v1//chat/completions".
std::string local_api_url(std::string_view base_url) {
  std::string b = strip_trailing_slashes(base_url);
  if (b.ends_with("/chat/completions")) return b;
  if (b.ends_with("/v1")) return b + "/chat/completions";
  return b + "/v1/chat/completions";
}

std::string local_models_url(std::string_view base_url) {
  std::string b = strip_trailing_slashes(base_url);
  // 17 is the length of "/chat/completions". Cutting it from "/v1/chat/completions" leaves "/v1",
  // which gives "/v1/models".
  if (b.ends_with("/chat/completions")) return b.substr(0, b.size() - 17) + "/models";
  if (b.ends_with("/v1")) return b + "/models";
  return b + "/v1/models";
}

std::chrono::seconds fallback_timeout(std::string_view text) {
  const uint64_t n = unicode::char_count(text);
  const uint64_t extra = n >= 500 ? n - 500 : 0;
  // Adding 799 rounds the division up. 500 characters give 12 s, 501 to 1300 give 17 s, and 1301
  // give 22 s; 2901 would give 32 s and is cut to 30 s.
  const uint64_t secs = 12 + 5 * ((extra + 799) / 800);
  return std::chrono::seconds(std::min<uint64_t>(secs, 30));
}

std::string build_local_system_prompt(const SystemContext& context, bool disable_thinking) {
  std::string prompt(kLocalPrompt);
  if (auto section = context.vocabulary_section()) prompt.append("\n\n").append(*section);
  // Comes last, after any vocabulary section, on a line of its own.
  if (disable_thinking) prompt.append("\n/no_think");
  return prompt;
}

std::expected<void, std::string> validate_model_file(const std::filesystem::path& path, std::string_view model_file,
                                                     uint64_t min_model_size_mb, std::string_view engine) {
  std::error_code ec;
  // With the error code form a path that cannot be examined counts as not found instead of
  // throwing.
  if (!std::filesystem::exists(path, ec)) {
    log::error("local_polish_model_not_found", {{"engine", engine}, {"path", path.string()}});
    return std::unexpected("Model not found: " + std::string(model_file));
  }
  // This result alone decides. The minimum is passed in bytes, so 400 becomes 419430400.
  const bool complete = downloader::downloaded_file_is_complete(path, true, min_model_size_mb * kMiB);
  auto size = std::filesystem::file_size(path, ec);
  // Used for the log and the message only. It is rounded down, and is 0 when the size cannot be
  // read.
  const uint64_t size_mb = ec ? 0 : size / kMiB;
  log::info("local_polish_model_file_checked", {{"engine", engine},
                                                {"path", path.string()},
                                                {"size_mb", size_mb},
                                                {"min_model_size_mb", min_model_size_mb},
                                                {"complete", complete}});
  if (complete) return {};
  log::error("local_polish_model_file_incomplete",
             {{"engine", engine}, {"size_mb", size_mb}, {"min_model_size_mb", min_model_size_mb}});
  return std::unexpected("Model file appears incomplete: " + std::to_string(size_mb) + "MB (expected at least " +
                         std::to_string(min_model_size_mb) + "MB)");
}

std::optional<std::string> strip_think_block(std::string_view text) {
  // The closing tag is looked for first and needs no opening one, so both "<think>a</think> Hi"
  // and "a</think> Hi" give "Hi". The 8 is the length of "</think>".
  if (auto end = text.find("</think>"); end != std::string_view::npos) return unicode::trim(text.substr(end + 8));
  if (text.find("<think>") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

asio::awaitable<std::expected<PolishResult, std::string>> polish_via_local_http(LocalHttpPolishConfig config) {
  const auto path = AppPaths::models_dir() / config.model_file;
  if (auto ok = validate_model_file(path, config.model_file, config.min_model_size_mb, config.engine); !ok)
    co_return std::unexpected(ok.error());
  // Refers into config, which lives in the coroutine frame and so stays valid across the await.
  PolishRequest& request = config.request;
  // Must be worked out before the text is moved into run_exchange below, since the fallback
  // depends on its length.
  const std::chrono::milliseconds limit =
      request.timeout ? *request.timeout : std::chrono::milliseconds(fallback_timeout(request.text));
  const LocalPolishRuntimeConfig runtime = current_config();
  LocalOpenAiConfig c{runtime.base_url, config.model_alias, runtime.api_key, config.engine, config.disable_thinking};
  // Taken before the job is queued, so duration_ms includes any wait for a pool thread, while the
  // model file check is left out.
  const auto start = std::chrono::steady_clock::now();
  const bool streamed = static_cast<bool>(request.preview_callback);
  auto exchange = co_await run_exchange(std::move(c), std::move(request.context), std::move(request.text), limit,
                                        request.preview_callback);
  if (!exchange) co_return std::unexpected(exchange.error());
  auto text = strip_think_block(exchange->answer);
  if (!text) {
    log::warn("local_polish_incomplete_think_block", {{"engine", config.engine}});
    // An unfinished thought gives a successful result with empty text, not an error; the caller
    // has to handle empty text.
    text = "";
  }
  // An answer of white space only is no answer.
  if (unicode::trim(*text).empty()) text->clear();
  PolishResult result;
  result.text = std::move(*text);
  result.engine_type = config.engine_type;
  result.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  result.timings = exchange->timings;
  result.time_to_first_token_ms = streamed ? exchange->time_to_first_token_ms : std::nullopt;
  result.generation_ms = streamed ? exchange->generation_ms : 0;
  co_return result;
}

}  // namespace murmex
