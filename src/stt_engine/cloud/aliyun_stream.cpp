/*
 * Runs a realtime transcription session with Aliyun over a WebSocket. Connecting opens the socket,
 * spawns a receiver coroutine, sends the session settings and lets audio out only after the server
 * acknowledges them; finishing drains the audio, commits it, ends the session and waits for the
 * outcome. The connect, finish and close steps and the receiver run on one strand, so they share
 * State without a lock here. The receiver answers through two one-shot text channels, one for
 * readiness and one for the end.
 */
#include "stt_engine/cloud/aliyun_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "stt_engine/cloud/ws_client.h"
#include "utils/json_input.h"

namespace murmex::cloud {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kConsoleUrl = "https://dashscope.console.aliyun.com/apiKey";
constexpr const char* kProvider = "aliyun-stream";
// A first try and one retry. The retry test in do_connect names attempt 1, so raising this number
// alone adds no further tries.
constexpr int kMaxAttempts = 2;
constexpr size_t kAudioCapacity = 50;
constexpr std::chrono::milliseconds kRetryDelay{300};
// How long connect waits for session.updated before it gives up and closes the session.
constexpr std::chrono::milliseconds kSessionAckWait{2000};

std::string auth_message(const std::string& e) {
  return std::string(kAliyunUnauthorized) +
         "\n\nPlease verify your API key in Settings > Cloud STT.\nGet your API key from: " + kConsoleUrl +
         "\n\nTechnical details: " + e;
}
std::string forbidden_message(const std::string& e) {
  return std::string(kAliyunForbidden) +
         "\n\nPossible causes:\n1. Your API key doesn't have access to the Realtime API\n2. Realtime API is not "
         "enabled for your account\n3. You're using an organization API key without proper permissions\n\nContact "
         "AliYun support or check your API key permissions.\n\nTechnical details: " + e;
}
std::string event(const char* type) {
  return json{{"event_id", new_uuid_v4()}, {"type", type}}.dump();
}
}  // namespace

// An empty setting and this one name both lead to the default model; other names go to the server
// unchanged.
std::string resolve_realtime_model(const std::string& model) {
  if (model.empty() || model == "qwen3.5-omni-plus-realtime") return kAliyunDefaultModel;
  return model;
}

// A plain substring search: "401" inside a host name or an id would match too. That is why
// do_connect passes only text that came with an HTTP status.
bool is_aliyun_realtime_auth_error(std::string_view t) {
  return contains(t, "401") || contains(t, "Unauthorized") || contains(t, "invalid_api_key");
}
bool is_aliyun_realtime_forbidden_error(std::string_view t) { return contains(t, "403") || contains(t, "Forbidden"); }
// Stricter than the searches above: "HTTP 404" matches 404, a bare "404" does not.
bool mentions_http_status(std::string_view t, int code) {
  std::string c = std::to_string(code);
  for (std::string_view prefix : {"HTTP error: ", "HTTP ", "status code "})
    if (contains(t, std::string(prefix) + c)) return true;
  return false;
}
// These answers would be the same on a second try. "HTTP 503" or an empty text matches none of
// them and so may be retried.
bool is_non_retryable_realtime_connect_error(std::string_view t) {
  return is_aliyun_realtime_auth_error(t) || is_aliyun_realtime_forbidden_error(t) || mentions_http_status(t, 400) ||
         mentions_http_status(t, 404) || mentions_http_status(t, 422);
}

// Gives advice for three known codes and a general text with code and type for the rest. Returns
// none unless code, type and message are all strings; the receiver then shows the raw JSON
// instead.
std::optional<std::string> realtime_error_message(const json& error, const std::string& model) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = error.find(key);
    if (it == error.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!error.is_object()) return std::nullopt;
  auto code = text("code"), type = text("type"), message = text("message");
  if (!code || !type || !message) return std::nullopt;
  const std::string& d = *message;
  if (*code == "invalid_api_key")
    return std::string("AliYun DashScope API key is invalid or missing.\n\nPlease verify your API key in Settings > "
                       "Cloud STT.\nGet your API key from: ") +
           kConsoleUrl + "\n\nTechnical details: " + d;
  if (*code == "insufficient_quota")
    return std::string("AliYun DashScope API quota exceeded.\n\nYour account has insufficient balance or quota for the "
                       "Realtime API.\nCheck your usage and billing at: ") +
           kConsoleUrl + "\n\nTechnical details: " + d;
  if (*code == "model_not_found")
    return "Aliyun Realtime model not found.\n\nThe specified model '" + model +
           "' may not be available or you may not have access.\nContact AliYun support if you believe this is an "
           "error.\n\nTechnical details: " +
           d;
  return "Aliyun Realtime API error: " + d + "\nError code: " + *code + "\nError type: " + *type +
         "\n\nCheck your API key, model availability, and network connection.";
}

std::string aliyun_session_update(const std::string& language) {
  json transcription = json::object();
  // An empty language is left out rather than sent as "", so the transcription object stays empty.
  if (!language.empty()) transcription["language"] = language;
  // With turn_detection null, the end of the input is marked by the commit that do_finish sends.
  json session = {{"input_audio_format", "pcm"},
                  {"input_audio_transcription", transcription},
                  {"modalities", json::array({"text"})},
                  {"sample_rate", 16000},
                  {"turn_detection", nullptr}};
  return json{{"event_id", new_uuid_v4()}, {"session", session}, {"type", "session.update"}}.dump();
}

// final_rx carries "" for success, else the error text.
struct AliyunStreamClient::State : SessionState {
  std::string model;  // resolved
  // Why the session broke, written by the receiver. do_finish checks it before sending, and
  // do_connect clears it for a new session.
  std::optional<std::string> last_error;
  // The latest completed transcript; do_finish returns it as the result.
  std::string transcript;
};

namespace {
using State = AliyunStreamClient::State;

// Each signal carries "" for success or an error text; sent at most once.
void settle(std::shared_ptr<Chan<std::string>>& signal, std::string value) {
  // A null pointer means the signal was already sent. Clearing it after the send keeps a later
  // error from following a success.
  if (!signal) return;
  try_send_text(*signal, std::move(value));
  signal = nullptr;
}

// Reads messages until the session ends or fails, passing partial text to the callback and the
// outcome to the two signals. A break inside the switch only skips the message; the loop stops
// through the reading flag.
asio::awaitable<void> result_receiver_task(std::shared_ptr<State> s, PartialCallback callback,
                                           std::shared_ptr<Chan<std::string>> ready_tx,
                                           std::shared_ptr<Chan<std::string>> finished_tx) {
  // Takes the reading end out of State. If do_close took it first, the loop is skipped and both
  // signals are simply closed at the end.
  auto stream = std::exchange(s->ws_stream, nullptr);
  auto call = [&](PartialResult p) {
    // The callback may be unset, or set but hold no function.
    if (callback && *callback) (*callback)(std::move(p));
  };
  // Stores the error, drops the sink so that later steps do not send on it, and wakes whichever of
  // connect or finish is waiting.
  auto fail_session = [&](std::string message) {
    s->last_error = message;
    s->ws_sink = nullptr;
    settle(ready_tx, message);
    settle(finished_tx, message);
  };
  if (!stream) {
    log::warn("no_receiver_available", {{"provider", kProvider}});
  } else {
    for (bool reading = true; reading;) {
      WsMessage m = co_await stream->read();
      switch (m.kind) {
        case WsMessage::Kind::End:
          // No error is stored here; the unsent signals are closed after the loop, and the waiting
          // side reports a closed channel.
          reading = false;
          break;
        case WsMessage::Kind::Error:
          log::error("websocket_error", {{"provider", kProvider}, {"error", m.data}});
          fail_session("Aliyun Realtime WebSocket error: " + m.data);
          reading = false;
          break;
        case WsMessage::Kind::Close: {
          std::string code = m.close_code ? std::to_string(*m.close_code) : "";
          if (m.close_code) log::warn("connection_closed_by_server", {{"provider", kProvider}, {"code", code}, {"reason", m.reason}});
          else log::warn("connection_closed_no_frame", {{"provider", kProvider}});
          s->ws_sink = nullptr;
          // An error stored earlier is closer to the cause than the close that followed it, so it
          // is kept.
          if (!s->last_error)
            s->last_error = m.close_code ? "Aliyun Realtime connection closed by server (code=" + code +
                                               ", reason=" + m.reason + ")"
                                         : std::string("Aliyun Realtime connection closed by server without close frame");
          settle(ready_tx, *s->last_error);
          settle(finished_tx, *s->last_error);
          reading = false;
          break;
        }
        case WsMessage::Kind::Binary:
          break;
        case WsMessage::Kind::Text: {
          log::debug("websocket_message_received", {{"provider", kProvider}, {"message_len", m.data.size()}});
          auto parsed = json_input::parse<json>(m.data);
          // Text that is not JSON, or has no string type, is ignored and reading goes on.
          if (!parsed) break;
          json v = std::move(*parsed);
          if (!v.is_object() || !v.contains("type") || !v["type"].is_string()) break;
          const std::string type = v["type"];
          // A missing or non-string field reads as empty, so the caller needs no check of its own.
          auto str = [&](const char* key) {
            auto it = v.find(key);
            return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
          };
          // Only logged: this does not yet confirm our settings. Readiness waits for
          // session.updated.
          if (type == "session.created") {
            log::debug("session_created", {{"provider", kProvider}});
          } else if (type == "session.updated") {
            log::info("session_updated", {{"provider", kProvider}});
            // Lets do_connect go on. A repeated session.updated does nothing, as the signal is
            // already spent.
            settle(ready_tx, "");
          } else if (type == "error") {
            if (!v.contains("error")) break;
            std::string message = realtime_error_message(v["error"], s->model)
                                      .value_or("Aliyun Realtime API error: " + v["error"].dump());
            log::error("server_error", {{"provider", kProvider}, {"error", message}});
            // The same empty closing result as on session.finished, so the callback hears of the
            // end after a server error too.
            call(PartialResult{"", false, true});
            fail_session(message);
            reading = false;
          } else if (type == "conversation.item.input_audio_transcription.text") {
            // The partial text is both fields joined: text "hello " and stash "wor" show as "hello
            // wor".
            std::string t = str("text") + str("stash");
            if (t.empty()) break;
            log::debug("partial_transcription", {{"provider", kProvider}, {"text_len", t.size()}});
            call(PartialResult{t, false, false});
          } else if (type == "conversation.item.input_audio_transcription.completed") {
            auto it = v.find("transcript");
            if (it == v.end() || !it->is_string()) break;
            // Replaces the earlier transcript instead of adding to it. An empty string is accepted
            // and stored.
            s->transcript = it->get<std::string>();
            log::debug("transcription_completed", {{"provider", kProvider}, {"text_len", s->transcript.size()}});
            call(PartialResult{s->transcript, true, false});
          } else if (type == "conversation.item.input_audio_transcription.failed") {
            std::string message = "Aliyun Realtime failed to transcribe the input audio";
            // The reason is optional here: without a readable message the general sentence stands
            // alone.
            if (auto e = v.find("error"); e != v.end() && e->is_object()) {
              if (auto msg = e->find("message"); msg != e->end() && msg->is_string())
                message += ": " + msg->get<std::string>();
            }
            log::error("transcription_failed", {{"provider", kProvider}, {"error", message}});
            fail_session(message);
            reading = false;
          } else if (type == "session.finished") {
            log::info("session_finished", {{"provider", kProvider}});
            settle(ready_tx, "");
            call(PartialResult{"", false, true});
            // Comes after the transcript is stored, because do_finish reads it from State once
            // this signal arrives.
            settle(finished_tx, "");
            reading = false;
          } else {
            log::debug("unhandled_message_type", {{"provider", kProvider}, {"message_type", type}});
          }
          break;
        }
      }
    }
  }
  // Unsent signals read as closed.
  if (ready_tx) ready_tx->close();
  if (finished_tx) finished_tx->close();
}

// Wraps each chunk in a JSON event, with the samples as little-endian bytes in base64. A chunk of
// 1600 samples is 3200 bytes and becomes 4268 characters of audio text.
AudioFraming audio_framing() {
  AudioFraming f = event_framing(kProvider);
  f.frame = [](const AudioChunk& chunk) {
    return json{{"audio", base64_encode(pcm_le_bytes(chunk))},
                {"event_id", new_uuid_v4()},
                {"type", "input_audio_buffer.append"}}
        .dump();
  };
  f.sent = [](const AudioChunk& chunk) {
    log::debug("audio_samples_sent", {{"provider", kProvider}, {"samples", chunk.size()}});
  };
  return f;
}

asio::awaitable<void> do_close(std::shared_ptr<State> s) {
  // The sender and the result channel are dropped before the first co_await, since other
  // coroutines on the strand may run while the sink closes.
  s->audio_sender = AudioSender();
  s->final_rx = nullptr;
  const bool closed = co_await close_sink(*s);
  if (closed) log::info("connection_closed", {{"provider", kProvider}});
  // The receiver may hold the only other reference: end its read too.
  if (auto stream = std::exchange(s->ws_stream, nullptr)) stream->abort();
}

// Opens the socket with at most one retry, then starts the receiver, sends the settings and waits
// for their acknowledgement. Success means that audio may flow; the audio sender is started last.
asio::awaitable<std::expected<void, std::string>> do_connect(std::shared_ptr<State> s) {
  // Checked before any network use, so a missing key gets its own message instead of a refused
  // connection.
  if (s->config.api_key.empty())
    co_return std::unexpected(std::string(
        "AliYun DashScope API key is empty. Please configure your AliYun DashScope API key in Settings > Cloud STT."));
  // "?model=" is appended as it stands, so a configured base URL must not carry a query of its
  // own.
  std::string url = (!s->config.base_url.empty() ? s->config.base_url : std::string(kAliyunDefaultUrl)) +
                    "?model=" + url_encode(s->model);
  std::shared_ptr<WsConnection> conn;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    log::info("websocket_connecting", {{"provider", kProvider}, {"url", url}, {"attempt", attempt}, {"max_attempts", kMaxAttempts}});
    WsRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + s->config.api_key}, {"OpenAI-Beta", "realtime=v1"}};
    auto opened = co_await WsConnection::connect(std::move(request));
    if (opened) {
      if (attempt > 1)
        log::info("websocket_connect_retry_succeeded", {{"provider", kProvider}, {"attempt", attempt}, {"max_attempts", kMaxAttempts}});
      conn = std::move(*opened);
      break;
    }
    const auto& e = opened.error();
    // The same URL would fail again, so there is no retry.
    if (e.invalid_url) co_return std::unexpected("Invalid URL: " + e.text);
    // Status words count only in a status the server answered.
    const std::string status = e.http_status ? e.text : std::string();
    if (is_aliyun_realtime_auth_error(status)) {
      log::error("websocket_connect_failed", {{"provider", kProvider}, {"attempt", attempt}, {"max_attempts", kMaxAttempts}, {"error", e.text}, {"http.status_code", 401}});
      co_return std::unexpected(auth_message(e.text));
    }
    if (is_aliyun_realtime_forbidden_error(status)) {
      log::error("websocket_connect_failed", {{"provider", kProvider}, {"attempt", attempt}, {"max_attempts", kMaxAttempts}, {"error", e.text}, {"http.status_code", 403}});
      co_return std::unexpected(forbidden_message(e.text));
    }
    // A failure without an HTTP status leaves status empty and is retried once; a 400, 404 or 422
    // answer is not.
    if (attempt == 1 && !is_non_retryable_realtime_connect_error(status)) {
      log::warn("websocket_connect_retrying", {{"provider", kProvider}, {"attempt", attempt}, {"max_attempts", kMaxAttempts}, {"retry_delay_ms", kRetryDelay.count()}, {"error", e.text}});
      // Suspends only this coroutine; other work on the strand goes on during the delay.
      asio::steady_timer timer(co_await asio::this_coro::executor, kRetryDelay);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    // Reached when the second try fails, or on the first for an answer that a retry would not
    // change.
    log::error("websocket_connect_failed", {{"provider", kProvider}, {"attempt", attempt}, {"max_attempts", kMaxAttempts}, {"error", e.text}});
    co_return std::unexpected("Failed to connect to Aliyun Realtime API: " + e.text);
  }
  log::info("websocket_connected", {{"provider", kProvider}, {"http.status_code", 101}});
  // Both names point to one connection, so the writing and reading sides can be dropped
  // separately.
  s->ws_sink = conn;
  s->ws_stream = conn;
  // Remains of an earlier session must go before the receiver starts, or do_finish could report an
  // old error or an old transcript.
  s->last_error.reset();
  s->transcript.clear();
  auto ready = make_text_oneshot();
  auto finished = make_text_oneshot();
  // The same channel goes to the receiver as finished_tx; do_finish waits on this end.
  s->final_rx = finished;
  // Started before the settings are sent, so there is a reader for the server's answer. It gets
  // the callback held in State at this moment.
  asio::co_spawn(s->strand, result_receiver_task(s, s->partial_callback, ready, finished), asio::detached);

  std::string update = aliyun_session_update(s->language);
  log::debug("session_update_payload", {{"provider", kProvider}, {"payload_len", update.size()}});
  // The receiver clears the sink when the connection breaks, hence the check before use.
  if (!s->ws_sink) co_return std::unexpected(std::string("WebSocket not connected"));
  auto sent = co_await s->ws_sink->send_text(std::move(update));
  if (!sent) co_return std::unexpected("Failed to send session update: " + sent.error());
  log::info("session_update_sent", {{"provider", kProvider}});

  auto waited = co_await wait_text(*ready, kSessionAckWait);
  // Only an empty value is an acknowledgement. An error text, a closed channel and a timeout each
  // fail connect with their own message.
  if (waited.outcome != WaitOutcome::Value || !waited.value->empty()) {
    std::string error = waited.outcome == WaitOutcome::Value ? *waited.value
                        : waited.outcome == WaitOutcome::Closed
                            ? std::string("Aliyun Realtime connection closed before session was ready")
                            : std::string("Timed out waiting for Aliyun Realtime session acknowledgement");
    // The receiver may still be reading after a timeout, so the session is closed before the error
    // is returned.
    co_await do_close(s);
    co_return std::unexpected(std::move(error));
  }
  log::info("session_update_acknowledged", {{"provider", kProvider}});
  // Starting the sender only now keeps audio from reaching the server before it has accepted the
  // settings.
  start_audio_sender(s, open_audio(*s, kAudioCapacity), audio_framing());
  co_return std::expected<void, std::string>{};
}

// A send found the connection broken. The receiver meets the same break and
// knows why (the provider's error, or its close): its word is the one to give.
asio::awaitable<std::string> receiver_verdict_or(std::shared_ptr<State> s, std::string send_error) {
  // The waited value is dropped: the wait only gives the receiver time to fill last_error, which
  // is read next. If it stays unset, the send error is used.
  if (auto rx = std::exchange(s->final_rx, nullptr)) (void)co_await wait_text(*rx, kReceiverVerdictWait);
  std::string error = s->last_error.value_or(std::move(send_error));
  co_await do_close(s);
  co_return error;
}

// The order matters: queued audio must be out before the commit, or the end of the speech would be
// missing, and the session is finished only after the commit.
asio::awaitable<std::expected<std::string, std::string>> do_finish(std::shared_ptr<State> s) {
  const auto start = Clock::now();
  const Drained drained = co_await drain_audio(*s);
  switch (drained) {
    case Drained::TimedOut:
      log::warn("audio_sender_task_error", {{"provider", kProvider}, {"error", "audio sender did not finish in time"}});
      // The sender may be stuck in a write, so the connection is aborted before the normal close.
      if (auto sink = s->ws_sink) sink->abort();
      co_await do_close(s);
      co_return std::unexpected(std::string("Timeout waiting for Aliyun Realtime final result"));
    case Drained::Done: log::debug("audio_sender_task_completed", {{"provider", kProvider}}); break;
    case Drained::NoTask: break;
  }
  // The session already failed during the recording; its own error says more than a failing commit
  // would.
  if (s->last_error) {
    std::string e = *s->last_error;
    co_await do_close(s);
    co_return std::unexpected(std::move(e));
  }
  if (!s->ws_sink) co_return std::unexpected(s->last_error.value_or("WebSocket not connected"));
  // A copy of the pointer keeps the connection alive if the receiver clears the one in State while
  // a send is suspended.
  auto sink = s->ws_sink;
  if (auto sent = co_await sink->send_text(event("input_audio_buffer.commit")); !sent)
    co_return std::unexpected(co_await receiver_verdict_or(s, "Failed to send commit packet: " + sent.error()));
  log::debug("commit_packet_sent", {{"provider", kProvider}});
  // Follows the commit at once, without waiting for an answer; the transcript and the end of the
  // session both arrive through the receiver.
  if (auto sent = co_await sink->send_text(event("session.finish")); !sent)
    co_return std::unexpected(co_await receiver_verdict_or(s, "Failed to send session finish packet: " + sent.error()));
  log::debug("session_finish_packet_sent", {{"provider", kProvider}});
  auto got = co_await wait_final(*s);
  std::expected<std::string, std::string> result;
  switch (got.outcome) {
    case FinalText::Outcome::NoReceiver:
      co_await do_close(s);
      co_return std::unexpected(std::string("No Aliyun Realtime result receiver available"));
    case FinalText::Outcome::TimedOut:
      result = std::unexpected(std::string("Timeout waiting for Aliyun Realtime final result"));
      break;
    case FinalText::Outcome::Closed: result = std::unexpected(std::string("Aliyun Realtime result channel closed")); break;
    case FinalText::Outcome::Value:
      // A non-empty text is an error. Otherwise a stored error still wins over the transcript, and
      // an empty transcript counts as success.
      if (!got.text.empty()) result = std::unexpected(std::move(got.text));
      else if (s->last_error) result = std::unexpected(*s->last_error);
      else result = s->transcript;
      break;
  }
  // Runs for failed results too; the result is already held locally, so closing cannot change it.
  co_await do_close(s);
  if (result) {
    // Measures the time since finish began, not the length of the recording.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    log::info("transcription_finished", {{"provider", kProvider}, {"duration_ms", ms}});
  }
  log_finish_result(kProvider, result);
  co_return result;
}

}  // namespace

std::unique_ptr<AliyunStreamClient> AliyunStreamClient::create(CloudSttConfig config,
                                                               std::optional<std::string> language, SttContext) {
  auto s = std::make_shared<State>();
  s->language = primary_language(language);
  // Read from the config before the config is moved away below.
  s->model = resolve_realtime_model(config.model);
  s->config = std::move(config);
  return std::unique_ptr<AliyunStreamClient>(new AliyunStreamClient(std::move(s)));
}

// The base is initialised first and gets a copy; only then is the pointer moved into state_.
AliyunStreamClient::AliyunStreamClient(std::shared_ptr<State> state) : SessionClient(state), state_(std::move(state)) {}

asio::awaitable<std::expected<void, std::string>> AliyunStreamClient::connect() {
  auto r = co_await on_strand(do_connect(state_));
  log_connect_result(kProvider, r);
  co_return r;
}
asio::awaitable<std::expected<std::string, std::string>> AliyunStreamClient::finish() {
  // Needs no co_await of its own: do_finish logs the result, and the strand's awaitable is handed
  // straight to the caller.
  return on_strand(do_finish(state_));
}
asio::awaitable<void> AliyunStreamClient::close() { return on_strand(do_close(state_)); }

}  // namespace murmex::cloud
