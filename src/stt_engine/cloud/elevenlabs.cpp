/*
 * Streams audio to a speech-to-text service over a WebSocket and turns its JSON replies into
 * partial and final transcripts. Connecting opens the socket, then starts a receiver coroutine and
 * an audio sender that share one State on its strand. The receiver reports partial texts through
 * the callback and settles a one-shot channel once, with a text or by closing it. Finishing drains
 * the queued audio, sends a commit, waits on that channel and then closes the socket. A client
 * therefore has to connect before it finishes, and a server error travels through State rather
 * than through the channel.
 */
#include "stt_engine/cloud/elevenlabs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "stt_engine/cloud/ws_client.h"
#include "utils/json_input.h"

namespace murmex::cloud {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kKeyPage = "https://elevenlabs.io/app/settings/api-keys";
constexpr const char* kUsagePage = "https://elevenlabs.io/app/usage";
constexpr size_t kAudioCapacity = 50;

// Builds the text shown when the connection fails, choosing advice by HTTP status. The 401 and 403
// texts must begin with the header's constants, which describe how those errors start. Any status
// without its own branch, such as 503, gets the last line: a generic prefix followed by the raw
// error, with no "Technical details" section.
std::string connect_error(const std::string& e, int status) {
  const std::string details = "\n\nTechnical details: " + e;
  if (status == 401)
    return std::string(kElevenLabsUnauthorized) +
           "\n\nPlease verify your API key in Settings > Cloud STT.\nGet your API key from: " +
           kKeyPage + details;
  if (status == 403)
    return std::string(kElevenLabsForbidden) +
           "\n\nPossible causes:\n1. Your API key doesn't have access to Scribe v2\n2. Scribe API is not enabled "
           "for your account\n3. You're using an organization API key without proper permissions\n\nCheck your API "
           "key permissions at: " +
           kKeyPage + details;
  if (status == 429)
    return std::string("Eleven Labs API rate limit exceeded (429).\n\nYour account has exceeded the request "
                       "limit.\nCheck your usage at: ") +
           kUsagePage + details;
  if (status == 500)
    return "Eleven Labs server error (500).\n\nThe server encountered an internal error. Please try again later." +
           details;
  return "Failed to connect to Eleven Labs API: " + e;
}
}  // namespace

// Joins terminology, domain and free text into one string with ". " between the parts. Terminology
// "etcd", domain "medical" and subdomain "general" give "Terminology: etcd. Domain: medical". With
// nothing to say it returns nullopt instead of an empty string, so the audio message leaves the
// field out.
std::optional<std::string> build_previous_text(const SttContext& c) {
  std::vector<std::string> parts;
  if (c.terminology && !c.terminology->empty()) parts.push_back("Terminology: " + *c.terminology);
  std::string d = c.domain.value_or("");
  // "general" counts as unset for both domain and subdomain, and a subdomain without a usable
  // domain is dropped.
  if (!d.empty() && d != "general") {
    std::string sub = c.subdomain.value_or("");
    parts.push_back(sub.empty() || sub == "general" ? "Domain: " + d : "Domain: " + d + " (" + sub + ")");
  }
  if (c.context_text && !c.context_text->empty()) parts.push_back(*c.context_text);
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += ". " + parts[i];
  return out;
}

// The query is appended with a literal "?", so a configured base URL must not carry a query of its
// own. Language "en" and model "m1" give "?audio_format=pcm_16000&language_code=en&model_id=m1";
// an empty language or model leaves its parameter out.
std::string elevenlabs_url(const CloudSttConfig& config, const std::string& language_code) {
  std::string url = (!config.base_url.empty() ? config.base_url : std::string(kElevenLabsDefaultUrl)) +
                    "?audio_format=pcm_16000";
  if (!language_code.empty()) url += "&language_code=" + url_encode(language_code);
  if (!config.model.empty()) url += "&model_id=" + url_encode(config.model);
  return url;
}

// Nothing is resampled here: the samples must already be 16 kHz, since that rate is declared both
// here and in the URL's audio_format.
std::string elevenlabs_audio_message(std::span<const int16_t> samples, const std::optional<std::string>& previous) {
  json m = {{"audio_base_64", base64_encode(pcm_le_bytes(samples))},
            {"commit", false},
            {"message_type", "input_audio_chunk"},
            {"sample_rate", 16000}};
  if (previous) m["previous_text"] = *previous;
  return m.dump();
}

// The commit has the same message type as a chunk, but with empty audio and the commit flag set.
std::string elevenlabs_commit_message() {
  return json{{"audio_base_64", ""}, {"commit", true}, {"message_type", "input_audio_chunk"}, {"sample_rate", 16000}}
      .dump();
}

struct ElevenLabsStreamingClient::State : SessionState {
  SttContext context;
  // Set by the receiver when the server reports an error and read by do_finish, which returns it
  // in place of a transcript.
  std::optional<std::string> last_error;
};

namespace {
using State = ElevenLabsStreamingClient::State;

// Reads until a committed transcript, a server error or the end of the connection. The state is
// held by value, so it outlives the client object while this detached coroutine still runs.
asio::awaitable<void> result_receiver_task(std::shared_ptr<State> s, PartialCallback callback,
                                           std::shared_ptr<Chan<std::string>> final_tx) {
  // Taking the stream out of the state gives this coroutine its own reference, so do_close
  // clearing ws_stream cannot pull it away in the middle of a read.
  auto stream = std::exchange(s->ws_stream, nullptr);
  if (!stream) {
    log::warn("[ElevenLabs] No receiver available");
    final_tx->close();
    co_return;
  }
  auto call = [&](PartialResult p) {
    if (callback && *callback) (*callback)(std::move(p));
  };
  std::optional<std::string> committed;
  // A break inside the switch leaves only the switch, so the flag is what ends the loop.
  for (bool reading = true; reading;) {
    WsMessage m = co_await stream->read();
    switch (m.kind) {
      case WsMessage::Kind::End: reading = false; break;
      case WsMessage::Kind::Error:
        log::error("[ElevenLabs] WebSocket error: " + m.data);
        reading = false;
        break;
      case WsMessage::Kind::Close:
        log::info("[ElevenLabs] Connection closed by server");
        reading = false;
        break;
      case WsMessage::Kind::Binary: break;
      case WsMessage::Kind::Text: {
        log::debug("[ElevenLabs] Received message of " + std::to_string(m.data.size()) + " bytes");
        auto parsed = json_input::parse<json>(m.data);
        // Text that does not parse, or has no string message_type, is skipped and the session goes
        // on.
        if (!parsed) break;
        json v = std::move(*parsed);
        if (!v.is_object() || !v.contains("message_type") || !v["message_type"].is_string()) break;
        const std::string type = v["message_type"];
        auto text = v.find("text");
        bool has_text = text != v.end() && text->is_string();
        if (type == "partial_transcript") {
          if (!has_text) break;
          log::debug("[ElevenLabs] Partial transcript, text_len=" + std::to_string(text->get_ref<const std::string&>().size()));
          call(PartialResult{text->get<std::string>(), false, false});
        } else if (type == "committed_transcript") {
          reading = false;
          if (!has_text) {
            // A commit answered without text is still an answer: the empty string marks success,
            // while nullopt means no commit was answered.
            committed = std::string();
            break;
          }
          committed = text->get<std::string>();
          log::info("[ElevenLabs] Committed transcript, text_len=" + std::to_string(committed->size()));
          call(PartialResult{*committed, true, false});
        } else if (type == "error") {
          auto e = v.find("error");
          if (e == v.end() || !e->is_string()) break;
          log::error("[ElevenLabs] Server error: " + e->get<std::string>());
          s->last_error = e->get<std::string>();
          call(PartialResult{"", false, true});
          reading = false;
        } else {
          log::debug("[ElevenLabs] Message type: " + type);
        }
        break;
      }
    }
  }
  // Only an answered commit is a result: a session that ended before it
  // (or failed) hands over nothing, so finish reports the failure.
  if (committed && !s->last_error) {
    log::debug("[ElevenLabs] Result receiver done, sent text_len=" + std::to_string(committed->size()));
    try_send_text(*final_tx, *committed);
  } else {
    log::debug("[ElevenLabs] Result receiver done without a committed transcript");
    // After a server error an empty text is sent so that do_finish wakes with a value and then
    // finds last_error. Closing the channel instead would make it report only "Final result
    // channel closed".
    if (s->last_error) try_send_text(*final_tx, "");
    else final_tx->close();
  }
}

// The context rides along with the first chunk only.
AudioFraming audio_framing(std::optional<std::string> previous) {
  AudioFraming f;
  f.frame = [previous = std::move(previous)](const AudioChunk& chunk) mutable {
    // The exchange leaves previous as nullopt after the first chunk. A plain move would leave the
    // optional engaged, and later chunks would still carry a previous_text field.
    return elevenlabs_audio_message(chunk, std::exchange(previous, std::nullopt));
  };
  f.stopped = [] { log::debug("[ElevenLabs] Sender closed, stopping audio sender"); };
  f.failed = [](const std::string& error) { log::error("[ElevenLabs] Failed to send audio chunk: " + error); };
  f.sent = [](const AudioChunk& chunk) {
    log::debug("[ElevenLabs] Sent " + std::to_string(chunk.size()) + " samples, commit=false");
  };
  f.finished = [](uint64_t chunks) {
    log::info("[ElevenLabs] Audio sender finished, sent " + std::to_string(chunks) + " chunks");
  };
  return f;
}

// Connects first and sets up the channels and tasks only on success, so a failed attempt leaves no
// receiver or sender running.
asio::awaitable<std::expected<void, std::string>> do_connect(std::shared_ptr<State> s) {
  if (s->config.api_key.empty())
    co_return std::unexpected(std::string("Eleven Labs API key is empty. Please configure your API key in Settings > "
                                          "Cloud STT.\n\nGet your API key from: ") +
                              kKeyPage);
  std::string url = elevenlabs_url(s->config, s->language);
  log::info("[ElevenLabs] Connecting to " + url);
  WsRequest request;
  request.url = url;
  request.headers = {{"xi-api-key", s->config.api_key}};
  auto opened = co_await WsConnection::connect(std::move(request));
  if (!opened) {
    const auto& e = opened.error();
    if (e.invalid_url) co_return std::unexpected("Invalid URL: " + e.text);
    co_return std::unexpected(connect_error(e.text, e.http_status));
  }
  log::info("[ElevenLabs] Connected successfully");
  // Both fields refer to the same connection: the sink is used for sending and closing, the stream
  // is handed over to the receiver.
  s->ws_sink = *opened;
  s->ws_stream = *opened;
  auto chan = open_audio(*s, kAudioCapacity);
  auto final_tx = make_text_oneshot();
  // The receiver and do_finish share this one channel; it is stored before the receiver starts, so
  // its outcome has a place to be picked up.
  s->final_rx = final_tx;
  asio::co_spawn(s->strand, result_receiver_task(s, s->partial_callback, final_tx), asio::detached);
  start_audio_sender(s, chan, audio_framing(build_previous_text(s->context)));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> do_finish(std::shared_ptr<State> s) {
  const auto start = Clock::now();
  // Queued audio has to go out before the commit, or the end of the speech would arrive after the
  // request for the final text.
  const Drained drained = co_await drain_audio(*s);
  switch (drained) {
    case Drained::TimedOut:
      log::warn("[ElevenLabs] Audio sender task error: audio sender did not finish in time");
      // The exchange empties ws_sink before the abort, so later steps no longer see the dead
      // connection. No commit is sent on this path.
      if (auto sink = std::exchange(s->ws_sink, nullptr)) sink->abort();
      co_return std::unexpected(std::string("Timeout waiting for final result"));
    case Drained::Done: log::debug("[ElevenLabs] Audio sender task completed"); break;
    case Drained::NoTask: break;
  }
  if (s->ws_sink) {
    auto sent = co_await s->ws_sink->send_text(elevenlabs_commit_message());
    if (!sent) co_return std::unexpected("Failed to send commit message: " + sent.error());
    log::debug("[ElevenLabs] Sent commit message");
  }
  std::expected<std::string, std::string> result;
  auto got = co_await wait_final(*s);
  switch (got.outcome) {
    case FinalText::Outcome::NoReceiver:
      log::warn("[ElevenLabs] No final result receiver available");
      result = std::unexpected(std::string("No final result receiver"));
      break;
    case FinalText::Outcome::TimedOut:
      log::warn("[ElevenLabs] Timeout waiting for final result");
      result = std::unexpected(std::string("Timeout waiting for final result"));
      break;
    case FinalText::Outcome::Closed:
      log::warn("[ElevenLabs] Final result channel closed without value");
      result = std::unexpected(std::string("Final result channel closed"));
      break;
    case FinalText::Outcome::Value:
      log::info("[ElevenLabs] Final result received, text_len=" + std::to_string(got.text.size()));
      // A value alone does not mean success, because the receiver also sends an empty text after a
      // server error.
      if (s->last_error) result = std::unexpected(*s->last_error);
      else result = std::move(got.text);
      break;
  }
  // Reached for every outcome of the wait, so the socket is closed after a timeout as well as
  // after a transcript.
  co_await close_sink(*s);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::info("[ElevenLabs] Finished in " + std::to_string(ms) + "ms");
  co_return result;
}

asio::awaitable<void> do_close(std::shared_ptr<State> s) {
  const bool closed = co_await close_sink(*s);
  if (closed) log::info("[ElevenLabs] Connection closed");
  // Matters only if no receiver has taken the stream yet; otherwise the field is already null.
  s->ws_stream = nullptr;
}
}  // namespace

// Only prepares the state; no network traffic happens until connect.
std::unique_ptr<ElevenLabsStreamingClient> ElevenLabsStreamingClient::create(CloudSttConfig config,
                                                                             std::optional<std::string> language,
                                                                             SttContext context) {
  auto s = std::make_shared<State>();
  s->config = std::move(config);
  s->language = primary_language(language);
  s->context = std::move(context);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ElevenLabsStreamingClient>(new ElevenLabsStreamingClient(std::move(s)));
}

ElevenLabsStreamingClient::ElevenLabsStreamingClient(std::shared_ptr<State> state)
    : SessionClient(state), state_(std::move(state)) {}

asio::awaitable<std::expected<void, std::string>> ElevenLabsStreamingClient::connect() {
  // The coroutine receives its own shared_ptr copy, which keeps the State alive until the
  // operation ends.
  return on_strand(do_connect(state_));
}
asio::awaitable<std::expected<std::string, std::string>> ElevenLabsStreamingClient::finish() {
  return on_strand(do_finish(state_));
}
asio::awaitable<void> ElevenLabsStreamingClient::close() { return on_strand(do_close(state_)); }

}  // namespace murmex::cloud
