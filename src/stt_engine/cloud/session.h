#pragma once
// The scaffold the cloud recognizers share around their own protocol: the
// session state kept on the client's strand, the client plumbing over it, the
// task that streams the audio in the provider's framing, and the parts of
// finish that drain that task and wait for the final text. Log lines stay the
// provider's: its hooks write them, and the helpers that log take the
// provider's source location.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "state/settings.h"
#include "stt_engine/cloud/provider_client.h"

namespace murmex::cloud {

class WsConnection;

// Touched on `strand` only.
struct SessionState {
  Strand strand = make_client_strand();
  CloudSttConfig config;
  std::string language;
  PartialCallback partial_callback;
  std::shared_ptr<WsConnection> ws_sink;    // write side
  std::shared_ptr<WsConnection> ws_stream;  // read side, taken by the receiver
  AudioSender audio_sender;
  std::shared_ptr<Chan<bool>> sender_task;  // settled when the audio sender ends
  std::shared_ptr<Chan<std::string>> final_rx;
};

// A provider client whose state lives on its strand; the provider supplies
// connect, finish and close.
class SessionClient : public ProviderClient {
 public:
  ~SessionClient() override;
  void set_partial_callback(PartialCallback callback) override;
  asio::awaitable<AudioSender> get_audio_sender() override;

 protected:
  explicit SessionClient(std::shared_ptr<SessionState> session) : session_(std::move(session)) {}
  template <typename T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op) {
    return run_on(session_->strand, std::move(op));
  }

 private:
  std::shared_ptr<SessionState> session_;
};

// How a provider puts audio on the wire and reports it.
struct AudioFraming {
  bool binary = false;
  std::function<std::string(const AudioChunk&)> frame;
  std::function<void()> stopped;                    // the write side was gone
  std::function<void(const std::string&)> failed;   // "Failed to send audio: " + the socket's error
  std::function<void(const AudioChunk&)> sent;
  std::function<void(uint64_t chunks)> finished;
};
// The structured events "audio_sender_stopped", "audio_chunk_send_failed" and
// "audio_sender_finished" for `provider`; the caller adds frame and sent.
AudioFraming event_framing(const char* provider, std::source_location loc = std::source_location::current());

// Opens the audio channel and hands the client its sender.
std::shared_ptr<AudioChan> open_audio(SessionState& s, size_t capacity);
// Spawns the task that streams the channel through ws_sink until the channel
// ends or a send fails; sender_task settles when it is done.
void start_audio_sender(std::shared_ptr<SessionState> s, std::shared_ptr<AudioChan> chan, AudioFraming framing);

// Drops the client's sender copy and waits (bounded) for the audio sender task.
enum class Drained { Done, NoTask, TimedOut };
asio::awaitable<Drained> drain_audio(SessionState& s);

// Takes final_rx and waits (bounded) for the final text; `waiting` runs just
// before the wait.
struct FinalText {
  enum class Outcome { NoReceiver, Value, Closed, TimedOut } outcome;
  std::string text;
};
asio::awaitable<FinalText> wait_final(SessionState& s, std::function<void()> waiting = {});

// Sends a close frame on the write side, if there still is one, and drops it.
asio::awaitable<bool> close_sink(SessionState& s);

// The "connect" and "finish" result events.
void log_connect_result(const char* provider, const std::expected<void, std::string>& result,
                        std::source_location loc = std::source_location::current());
void log_finish_result(const char* provider, const std::expected<std::string, std::string>& result,
                       std::source_location loc = std::source_location::current());

}  // namespace murmex::cloud
