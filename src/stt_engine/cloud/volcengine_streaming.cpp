/*
 * Runs one recognition session over a WebSocket, from handshake to final text. Connecting checks
 * the credentials, opens the socket and sends the JSON request, then starts two coroutines: one
 * sends audio, the other reads results. They meet in a shared State, whose work runs on its
 * strand, and the reader hands its verdict to finish() through a one-shot channel. Finishing
 * drains the audio, sends the end packet and waits for that verdict. The order is connect, audio,
 * finish; close may follow to drop what is left.
 */
#include "stt_engine/cloud/volcengine_streaming.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging/log.h"
#include "stt_engine/cloud/ws_client.h"
#include "utils/unicode.h"

namespace murmex::cloud {

using namespace volcengine;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kConsoleUrl = "https://console.volcengine.com/speech/app";
constexpr const char* kProvider = "volcengine";
constexpr size_t kAudioCapacity = 20;

// The text begins with the shared constant, so a caller can recognise the case by its prefix, and
// ends with the raw error for diagnosis.
std::string unauthorized_text(const std::string& error) {
  return std::string(kVolcengineUnauthorized) + "\nPlease verify your App ID and Access Token are correct.\n" +
         "Get credentials from: " + kConsoleUrl + "\n\nTechnical details: " + error;
}
std::string forbidden_text(const std::string& error) {
  return std::string(kVolcengineForbidden) + "\n\nPossible causes:\n" +
         "1. Access Token has expired - get a fresh token from Volcengine Console\n" +
         "2. Service not activated - enable STT at " + kConsoleUrl + "\n" +
         "3. Invalid App ID or Access Token - verify credentials in Console\n" +
         "4. IP restriction - check if your IP is whitelisted\n\nTechnical details: " + error;
}
}  // namespace

// Held through shared_ptr by the client and by the coroutines it starts, so a receiver still
// reading keeps its session data alive after the client is gone.
struct VolcengineStreamingClient::State : SessionState {
  // Made once per State, so a second connect on the same client sends the same id.
  std::string connect_id = new_uuid_v4();
  SttContext context;
  VolcengineMode mode = VolcengineMode::NoStream;
};

namespace {

using State = VolcengineStreamingClient::State;

// Every chunk framed here goes out with the last flag false. The closing frame is sent by
// do_finish, after the sender has drained.
AudioFraming audio_framing() {
  AudioFraming f = event_framing(kProvider);
  f.binary = true;
  f.frame = [](const AudioChunk& chunk) { return build_audio_request(chunk, false); };
  f.sent = [](const AudioChunk& chunk) {
    log::debug("audio_chunk_sent", {{"provider", kProvider}, {"samples", chunk.size()}, {"is_last", false}});
  };
  return f;
}

// Reads until the stream ends or the interpreter says stop, then settles final_tx: either the
// final text is sent or the channel is closed. do_finish relies on getting one of the two, as it
// would otherwise wait until its timeout.
asio::awaitable<void> result_receiver_task(std::shared_ptr<State> s, PartialCallback callback,
                                           std::shared_ptr<Chan<std::string>> final_tx) {
  // Moves the read handle out of State, so this coroutine is the one reader and its local pointer
  // keeps the connection alive while it reads.
  auto stream = std::exchange(s->ws_stream, nullptr);
  if (!stream) {
    log::warn("websocket_no_receiver", {{"provider", kProvider}});
    final_tx->close();
    co_return;
  }
  ResultInterpreter interpreter(std::move(callback));
  for (;;) {
    WsMessage m = co_await stream->read();
    if (m.kind == WsMessage::Kind::End) break;
    if (m.kind == WsMessage::Kind::Error) {
      log::error("websocket_error", {{"provider", kProvider}, {"error", m.data}});
      break;
    }
    if (m.kind == WsMessage::Kind::Close) {
      log::info("connection_closed_by_server", {{"provider", kProvider}});
      break;
    }
    // Results arrive as binary messages; a text message is skipped without ending the session.
    if (m.kind != WsMessage::Kind::Binary) continue;
    if (interpreter.on_binary(m.data) == ResultInterpreter::Step::Stop) break;
  }
  // Tests whether a final text exists, not whether it has characters: an empty transcript from a
  // last package still counts as a result. Stop alone does not prove success, which is why this is
  // checked after every way out of the loop.
  if (interpreter.final_text()) {
    try_send_text(*final_tx, *interpreter.final_text());
    log::debug("final_result_sent_to_finish", {{"provider", kProvider}, {"text_len", interpreter.final_text()->size()}});
  } else {
    log::warn("stream_ended_no_final_result", {{"provider", kProvider}});
    // A stream that ended without its last package is a failure, reported at once.
    final_tx->close();
  }
  // Comes after the verdict is delivered, so finish() need not wait for the closing handshake to
  // get its text.
  co_await close_sink(*s);
}

// Returns an error text for the user instead of throwing. Empty credentials are refused before any
// network work; after that come the handshake, the channels, the client request and last the two
// background coroutines.
asio::awaitable<std::expected<void, std::string>> do_connect(std::shared_ptr<State> s) {
  const auto& c = s->config;
  if (c.app_id.empty())
    co_return std::unexpected(std::string(
        "Volcengine App ID is empty. Please configure your Volcengine credentials in Settings > Cloud STT."));
  if (c.api_key.empty())
    co_return std::unexpected(std::string(
        "Volcengine Access Token is empty. Please configure your Volcengine credentials in Settings > Cloud STT."));
  // A configured base_url replaces the whole address, path included, so the mode then shows up
  // just in the request JSON. Without one, the default host is followed by the mode's path.
  std::string url =
      !c.base_url.empty() ? c.base_url : std::string("wss://") + kVolcengineDefaultHost + std::string(mode_path(s->mode));
  std::string resource = !c.model.empty() ? c.model : std::string(kVolcengineDefaultResource);
  log::info("websocket_connecting", {{"provider", kProvider}, {"url", url}, {"mode", mode_name(s->mode)}});
  log::info("websocket_connect_headers", {{"provider", kProvider}, {"app_id", c.app_id}, {"resource", resource}});
  WsRequest request;
  request.url = url;
  request.headers = {{"X-Api-App-Key", c.app_id},
                     {"X-Api-Access-Key", c.api_key},
                     {"X-Api-Resource-Id", resource},
                     {"X-Api-Connect-Id", s->connect_id}};
  log::info("websocket_request_headers",
            {{"provider", kProvider}, {"app_id", c.app_id}, {"resource", resource}, {"connect_id", s->connect_id}});
  // Logs the token's length, which is enough to spot a cut or padded value without writing the
  // token to the log.
  log::info("websocket_auth_token_length", {{"provider", kProvider}, {"token_len", c.api_key.size()}});
  auto opened = co_await WsConnection::connect(std::move(request));
  if (!opened) {
    const auto& e = opened.error();
    if (e.invalid_url) co_return std::unexpected("Invalid URL: " + e.text);
    // Only a status the server actually answered counts as a rejection.
    if (e.http_status == 403) {
      log::error("websocket_connect_failed", {{"provider", kProvider}, {"http.status_code", 403}, {"error", e.text}});
      co_return std::unexpected(forbidden_text(e.text));
    }
    if (e.http_status == 401) {
      log::error("websocket_connect_failed", {{"provider", kProvider}, {"http.status_code", 401}, {"error", e.text}});
      co_return std::unexpected(unauthorized_text(e.text));
    }
    log::error("websocket_connect_failed", {{"provider", kProvider}, {"error", e.text}});
    co_return std::unexpected("Failed to connect to Volcengine STT: " + e.text);
  }
  auto conn = std::move(*opened);
  if (auto logid = conn->response_header("X-Tt-Logid"))
    log::info("websocket_server_logid", {{"provider", kProvider}, {"logid", *logid}});
  log::info("websocket_connected", {{"provider", kProvider}, {"http.status_code", 101}});
  // Both handles point to the same connection. The receiver takes ws_stream for itself, while
  // ws_sink stays in State for sending and closing.
  s->ws_sink = conn;
  s->ws_stream = conn;
  auto chan = open_audio(*s, kAudioCapacity);
  // One channel with two holders: the receiver task writes to it through final_tx, and do_finish
  // waits on it through final_rx.
  auto final_tx = make_text_oneshot();
  s->final_rx = final_tx;

  std::string corpus = build_corpus_context(s->context);
  log::info("client_request_context", {{"provider", kProvider},
                                       {"has_corpus_context", !corpus.empty()},
                                       {"corpus_context_chars", unicode::char_count(corpus)}});
  std::string payload = build_request_json(s->language, s->mode, corpus);
  log::debug("client_request_payload_prepared",
             {{"provider", kProvider}, {"request_bytes", payload.size()}, {"has_corpus_context", !corpus.empty()}});
  if (!s->ws_sink) co_return std::unexpected(std::string("WebSocket not connected"));
  // The request has to be the first frame on the wire, so the audio sender is started further
  // down, once this send has succeeded.
  auto sent = co_await s->ws_sink->send_binary(build_full_client_request(payload));
  if (!sent) co_return std::unexpected("Failed to send client request: " + sent.error());
  log::info("client_request_sent", {{"provider", kProvider}});

  // Detached, so nobody awaits the task: its outcome travels through final_tx, and its copy of s
  // keeps State alive.
  asio::co_spawn(s->strand, result_receiver_task(s, s->partial_callback, final_tx), asio::detached);
  start_audio_sender(s, chan, audio_framing());
  co_return std::expected<void, std::string>{};
}

// Returns the final text or an error text. The audio is drained first, so that the end packet
// follows the last chunk.
asio::awaitable<std::expected<std::string, std::string>> do_finish(std::shared_ptr<State> s) {
  log::info("finish_called", {{"provider", kProvider}});
  const auto start = Clock::now();
  log::info("waiting_for_audio_sender_task", {{"provider", kProvider}});
  const Drained drained = co_await drain_audio(*s);
  switch (drained) {
    case Drained::TimedOut:
      // The peer stopped reading: nothing more will go out.
      log::warn("audio_sender_task_error", {{"provider", kProvider}, {"error", "audio sender did not finish in time"}});
      // Aborts rather than closes: a proper close would have to wait for the write that is stuck.
      // Taking the sink out of State first means later steps find nothing to close.
      if (auto sink = std::exchange(s->ws_sink, nullptr)) sink->abort();
      co_return std::unexpected(std::string("Timeout waiting for final result"));
    case Drained::Done: log::info("audio_sender_task_completed", {{"provider", kProvider}}); break;
    case Drained::NoTask: log::warn("no_audio_sender_task", {{"provider", kProvider}}); break;
  }
  // Without a sink the end packet is skipped, but the wait below still picks up a verdict the
  // receiver has already left in the channel.
  if (s->ws_sink) {
    auto sent = co_await s->ws_sink->send_binary(build_last_audio_request());
    if (!sent) {
      // The receiver meets the same break, and has the last word when it
      // learns of it first: its word is the one given either way.
      auto rx = std::exchange(s->final_rx, nullptr);
      // Starts as TimedOut, so a missing channel and a silent receiver both end in the send error
      // below.
      Waited<std::string> waited{WaitOutcome::TimedOut, {}};
      if (rx) waited = co_await wait_text(*rx, kReceiverVerdictWait);
      co_await close_sink(*s);
      // A text the receiver already had wins over the failed send. A closed channel gives the same
      // error as the normal path, so the caller sees one wording for a broken stream.
      if (waited.outcome == WaitOutcome::Value) co_return std::move(*waited.value);
      if (waited.outcome == WaitOutcome::Closed) co_return std::unexpected(std::string("Final result channel closed"));
      co_return std::unexpected("Failed to send end packet: " + sent.error());
    }
    log::info("end_packet_sent", {{"provider", kProvider}});
  }
  std::expected<std::string, std::string> result;
  auto got = co_await wait_final(*s, [] { log::info("waiting_for_final_result", {{"provider", kProvider}}); });
  switch (got.outcome) {
    case FinalText::Outcome::NoReceiver:
      log::warn("no_final_result_receiver", {{"provider", kProvider}});
      result = std::unexpected(std::string("No final result receiver available"));
      break;
    case FinalText::Outcome::Value: {
      // Counted from the start of finish, so the time includes draining the audio and sending the
      // end packet.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      log::info("final_result_received_with_timing",
                {{"provider", kProvider}, {"duration_ms", ms}, {"text_len", got.text.size()}});
      result = std::move(got.text);
      break;
    }
    case FinalText::Outcome::Closed:
      log::warn("final_result_channel_closed", {{"provider", kProvider}});
      result = std::unexpected(std::string("Final result channel closed"));
      break;
    case FinalText::Outcome::TimedOut:
      log::warn("final_result_timeout", {{"provider", kProvider}});
      result = std::unexpected(std::string("Timeout waiting for final result"));
      break;
  }
  co_await close_sink(*s);
  log_finish_result(kProvider, result);
  co_return result;
}

// Can run after finish or after a failed connect.
asio::awaitable<void> do_close(std::shared_ptr<State> s) {
  const bool closed = co_await close_sink(*s);
  if (closed) log::info("connection_closed", {{"provider", kProvider}});
  // Matters when no receiver was started, for example after the client request failed: the handle
  // left here would keep the connection alive.
  s->ws_stream = nullptr;
}

}  // namespace

std::unique_ptr<VolcengineStreamingClient> VolcengineStreamingClient::create(CloudSttConfig config,
                                                                             std::optional<std::string> language,
                                                                             SttContext context) {
  return with_mode(std::move(config), std::move(language), VolcengineMode::NoStream, std::move(context));
}

std::unique_ptr<VolcengineStreamingClient> VolcengineStreamingClient::with_mode(CloudSttConfig config,
                                                                                std::optional<std::string> language,
                                                                                VolcengineMode mode,
                                                                                SttContext context) {
  auto s = std::make_shared<State>();
  s->config = std::move(config);
  // A missing language and "auto" both become an empty string, while a value such as "en-US" is
  // kept as given. language() returns this stored form.
  s->language = (!language || *language == "auto") ? std::string() : *language;
  s->mode = mode;
  s->context = std::move(context);
  return std::unique_ptr<VolcengineStreamingClient>(new VolcengineStreamingClient(std::move(s)));
}

// The base class is initialised before state_, so it gets its copy of the pointer before the
// parameter is moved away.
VolcengineStreamingClient::VolcengineStreamingClient(std::shared_ptr<State> state)
    : SessionClient(state), state_(std::move(state)) {}

// Runs do_connect on the session's strand, so it does not overlap with the coroutines that share
// State.
asio::awaitable<std::expected<void, std::string>> VolcengineStreamingClient::connect() {
  log::info("connect", {{"provider", kProvider}, {"mode", mode_name(state_->mode)}, {"language", state_->language}});
  auto r = co_await on_strand(do_connect(state_));
  log_connect_result(kProvider, r);
  co_return r;
}
// Not a coroutine itself: state_ is copied into do_finish at the call, so the awaitable holds the
// session without needing the client object.
asio::awaitable<std::expected<std::string, std::string>> VolcengineStreamingClient::finish() {
  return on_strand(do_finish(state_));
}
asio::awaitable<void> VolcengineStreamingClient::close() { return on_strand(do_close(state_)); }

// The namespace qualifier is needed, since the bare name would find this member function instead.
std::string VolcengineStreamingClient::build_corpus_context() const {
  return volcengine::build_corpus_context(state_->context);
}
const std::string& VolcengineStreamingClient::language() const { return state_->language; }
VolcengineMode VolcengineStreamingClient::mode() const { return state_->mode; }

}  // namespace murmex::cloud
