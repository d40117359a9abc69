#pragma once
// Pieces the three cloud recognizers share: the bounded audio channel whose
// sender copies close it when the last one is dropped, a one-shot channel,
// a task-done signal, waits with a time limit, and text helpers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "stt_engine/traits.h"

namespace murmex::cloud {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
Strand make_client_strand();

template <typename T>
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
// Nothing marks the end of the audio (a close would drop buffered chunks).
using AudioChan = Chan<std::optional<AudioChunk>>;

// A copy of the audio channel's sending end. The channel closes when the last
// copy is gone (or when the receiving task ends).
class AudioSender {
 public:
  AudioSender() = default;
  explicit AudioSender(std::shared_ptr<AudioChan> chan);
  // Waits while the channel is full; false once it is closed.
  asio::awaitable<bool> send(AudioChunk chunk) const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// Called by the receiving task when it ends: later sends fail at once and
// senders waiting on a full channel wake with a failure.
void end_audio_channel(AudioChan& chan);

// Receives until the channel is closed and drained (then nothing).
asio::awaitable<std::optional<AudioChunk>> receive_chunk(AudioChan& chan);

// A one-shot value: send at most once; dropping the sender unsent closes it.
template <typename T>
struct OneShot {
  std::shared_ptr<Chan<T>> chan;
};

// Outcome of waiting on a one-shot with a limit.
enum class WaitOutcome { Value, Closed, TimedOut };
template <typename T>
struct Waited {
  WaitOutcome outcome;
  std::optional<T> value;
};
asio::awaitable<Waited<std::string>> wait_text(Chan<std::string>& chan, std::chrono::milliseconds limit);
asio::awaitable<Waited<bool>> wait_flag(Chan<bool>& chan, std::chrono::milliseconds limit);
// Sends without waiting; false when the receiver is gone or it was sent.
bool try_send_text(Chan<std::string>& chan, std::string value);
bool try_send_flag(Chan<bool>& chan, bool value);

std::shared_ptr<Chan<std::string>> make_text_oneshot();
std::shared_ptr<Chan<bool>> make_flag_oneshot();
std::shared_ptr<AudioChan> make_audio_channel(size_t capacity);

std::string new_uuid_v4();
std::string base64_encode(std::string_view bytes);
// Samples as little-endian signed 16-bit values.
std::string pcm_le_bytes(std::span<const int16_t> samples);
// Percent-encodes everything but the unreserved characters.
std::string url_encode(std::string_view value);
// "" for none or "auto"; otherwise the part before the first hyphen.
std::string primary_language(const std::optional<std::string>& language);

// A known HTTP status in a connection error, or 0.
int status_of(std::string_view error_text);
bool contains(std::string_view text, std::string_view what);

// Bounds on the parts of finish that wait on the provider's tasks.
inline constexpr std::chrono::milliseconds kFinalResultWait{10000};
inline constexpr std::chrono::milliseconds kSenderDrainWait{10000};
// A send found the connection broken: the receiver, which meets the same
// break, says why within this.
inline constexpr std::chrono::milliseconds kReceiverVerdictWait{2000};

}  // namespace murmex::cloud
