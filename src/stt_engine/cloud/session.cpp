/*
 * Runs the parts of a recognition session that don't depend on the provider's protocol, around one
 * shared SessionState. open_audio creates the channel, start_audio_sender spawns the coroutine
 * that frames chunks and writes them to the socket, and at the end drain_audio, wait_final and
 * close_sink take their handles out of the state. The state has no lock, so helpers that take
 * SessionState& must run on its strand. Taking handles with std::exchange makes a second call find
 * nothing and return at once.
 */
#include "stt_engine/cloud/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "logging/log.h"
#include "stt_engine/cloud/ws_client.h"

namespace murmex::cloud {

namespace {

// A coroutine, so that the read itself happens on the strand and not on the caller's thread.
asio::awaitable<AudioSender> current_sender(std::shared_ptr<SessionState> s) { co_return s->audio_sender; }

asio::awaitable<void> audio_sender_task(std::shared_ptr<SessionState> s, std::shared_ptr<AudioChan> chan,
                                        AudioFraming framing, std::shared_ptr<Chan<bool>> done) {
  uint64_t chunks = 0;
  for (;;) {
    auto chunk = co_await receive_chunk(*chan);
    if (!chunk) break;
    // Read anew for every chunk, because close_sink may have cleared it while this coroutine was
    // suspended. The local shared_ptr keeps the connection alive through the send.
    auto sink = s->ws_sink;
    if (!sink) {
      framing.stopped();
      break;
    }
    std::string message = framing.frame(*chunk);
    std::expected<void, std::string> sent;
    if (framing.binary) sent = co_await sink->send_binary(std::move(message));
    else sent = co_await sink->send_text(std::move(message));
    if (!sent) {
      framing.failed("Failed to send audio: " + sent.error());
      break;
    }
    framing.sent(*chunk);
    ++chunks;
  }
  // Reached from every break, so callers blocked on a full channel wake with a failure instead of
  // waiting for a reader that has gone. The done flag comes last, after the finished hook has run.
  end_audio_channel(*chan);
  framing.finished(chunks);
  try_send_flag(*done, true);
}

}  // namespace

// Posts because the destructor isn't bound to the strand; the captured shared_ptr keeps the state
// alive until the handler has run.
SessionClient::~SessionClient() {
  // Drop our copy of the sender on the strand; the tasks end on their own.
  asio::post(session_->strand, [s = session_] { s->audio_sender = AudioSender(); });
}

void SessionClient::set_partial_callback(PartialCallback callback) {
  // Before connect nothing else touches the state; afterwards it only
  // affects later receivers, as documented.
  asio::post(session_->strand,
             [s = session_, cb = std::move(callback)]() mutable { s->partial_callback = std::move(cb); });
}

asio::awaitable<AudioSender> SessionClient::get_audio_sender() { return on_strand(current_sender(session_)); }

// The hooks capture loc by value, so their events carry the provider's position. The audio task
// calls frame and sent unchecked, and an empty std::function throws, so both must be filled before
// it starts.
AudioFraming event_framing(const char* provider, std::source_location loc) {
  AudioFraming f;
  f.stopped = [provider, loc] { log::debug("audio_sender_stopped", {{"provider", provider}}, loc); };
  f.failed = [provider, loc](const std::string& error) {
    log::error("audio_chunk_send_failed", {{"provider", provider}, {"error", error}}, loc);
  };
  f.finished = [provider, loc](uint64_t chunks) {
    log::info("audio_sender_finished", {{"provider", provider}, {"chunks", chunks}}, loc);
  };
  return f;
}

std::shared_ptr<AudioChan> open_audio(SessionState& s, size_t capacity) {
  auto chan = make_audio_channel(capacity);
  s.audio_sender = AudioSender(chan);
  return chan;
}

void start_audio_sender(std::shared_ptr<SessionState> s, std::shared_ptr<AudioChan> chan, AudioFraming framing) {
  auto done = make_flag_oneshot();
  // Stored before the spawn, so a drain_audio that follows finds a task to wait for.
  s->sender_task = done;
  // Copied first: s is moved into the coroutine within the same call, and function arguments have
  // no fixed evaluation order.
  auto strand = s->strand;
  asio::co_spawn(strand, audio_sender_task(std::move(s), std::move(chan), std::move(framing), std::move(done)),
                 asio::detached);
}

asio::awaitable<Drained> drain_audio(SessionState& s) {
  // Must come before the wait: the task ends on the marker queued when the last sender copy goes,
  // so waiting with this copy still held could run to the ten-second limit.
  s.audio_sender = AudioSender();
  auto task = std::exchange(s.sender_task, nullptr);
  if (!task) co_return Drained::NoTask;
  auto waited = co_await wait_flag(*task, kSenderDrainWait);
  // A closed flag channel counts as Done too; TimedOut means the task may still be running.
  co_return waited.outcome == WaitOutcome::TimedOut ? Drained::TimedOut : Drained::Done;
}

asio::awaitable<FinalText> wait_final(SessionState& s, std::function<void()> waiting) {
  auto rx = std::exchange(s.final_rx, nullptr);
  if (!rx) co_return FinalText{FinalText::Outcome::NoReceiver, {}};
  if (waiting) waiting();
  auto waited = co_await wait_text(*rx, kFinalResultWait);
  // The optional is dereferenced in the Value case alone, the one outcome for which wait_one fills
  // it.
  switch (waited.outcome) {
    case WaitOutcome::Value: co_return FinalText{FinalText::Outcome::Value, std::move(*waited.value)};
    case WaitOutcome::Closed: co_return FinalText{FinalText::Outcome::Closed, {}};
    case WaitOutcome::TimedOut: break;
  }
  co_return FinalText{FinalText::Outcome::TimedOut, {}};
}

asio::awaitable<bool> close_sink(SessionState& s) {
  // Cleared before the await, so a second close or the audio task's next chunk sees null and not a
  // socket that is being closed.
  auto sink = std::exchange(s.ws_sink, nullptr);
  if (!sink) co_return false;
  co_await sink->close();
  co_return true;
}

void log_connect_result(const char* provider, const std::expected<void, std::string>& r, std::source_location loc) {
  if (r) log::info("connect", {{"provider", provider}, {"return", "ok"}}, loc);
  else log::error("connect", {{"provider", provider}, {"error", r.error()}}, loc);
}

void log_finish_result(const char* provider, const std::expected<std::string, std::string>& r,
                       std::source_location loc) {
  // Logs the length of the recognized text, not its words.
  if (r) log::info("finish", {{"provider", provider}, {"return_len", r->size()}}, loc);
  else log::error("finish", {{"provider", provider}, {"error", r.error()}}, loc);
}

}  // namespace murmex::cloud
