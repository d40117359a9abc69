/*
 * Builds the channels, timed waits and text conversions that the recognizers rest on. Audio flows
 * from AudioSender::send through a bounded channel to receive_chunk. It ends in one of two ways:
 * the last sender copy goes and queues an empty optional, or the reader calls end_audio_channel.
 * One-shot channels carry a final text or a done flag, and wait_text and wait_flag race them
 * against a timer. The channels are created on the shared rt::io() context, not on a client's
 * strand.
 */
#include "stt_engine/cloud/stream_common.h"

#include <uuid/uuid.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/runtime.h"

namespace murmex::cloud {

namespace {
// Hands errors back as values in a tuple, so a closed channel or a cancelled timer is an ordinary
// result and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <typename T>
asio::awaitable<Waited<T>> wait_one(Chan<T>& chan, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto receiving = chan.async_receive(kTuple);
  auto waiting = timer.async_wait(kTuple);
  // The first to complete wins and the other is cancelled, so index 1 means the time ran out. The
  // channel is held by reference, and the caller must keep it alive until then.
  auto r = co_await (std::move(receiving) || std::move(waiting));
  if (r.index() == 1) co_return Waited<T>{WaitOutcome::TimedOut, std::nullopt};
  auto& [ec, value] = std::get<0>(r);
  if (ec) co_return Waited<T>{WaitOutcome::Closed, std::nullopt};
  co_return Waited<T>{WaitOutcome::Value, std::move(value)};
}
// Owns the channel through its parameter: the last sender is gone by now, and the wait for room in
// a full channel can outlast it.
asio::awaitable<void> send_end(std::shared_ptr<AudioChan> chan) {
  co_await chan->async_send(boost::system::error_code{}, std::nullopt, kTuple);
}
}  // namespace

Strand make_client_strand() { return asio::make_strand(rt::io()); }

// Shared by the copies of one AudioSender, so its destructor runs once, when the last of them
// goes. Copying is deleted because a second Core would queue a second end marker.
struct AudioSender::Core {
  explicit Core(std::shared_ptr<AudioChan> c) : chan(std::move(c)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  std::shared_ptr<AudioChan> chan;
  ~Core() {
    // The end marker queues behind every chunk already sent.
    asio::co_spawn(rt::io(), send_end(chan), asio::detached);
  }
};

AudioSender::AudioSender(std::shared_ptr<AudioChan> chan) : core_(std::make_shared<Core>(std::move(chan))) {}

asio::awaitable<bool> AudioSender::send(AudioChunk chunk) const {
  // Empty senders and closed channels fail here without waiting. The coroutine reaches core_
  // through this, so the AudioSender must live until the await ends, as the local copy in
  // send_chunk does.
  if (!core_ || !core_->chan->is_open()) co_return false;
  auto [ec] = co_await core_->chan->async_send(boost::system::error_code{}, std::optional<AudioChunk>(std::move(chunk)),
                                               kTuple);
  co_return !ec;
}

void end_audio_channel(AudioChan& chan) {
  chan.close();
  chan.cancel();  // close alone leaves senders blocked on a full channel
}

asio::awaitable<std::optional<AudioChunk>> receive_chunk(AudioChan& chan) {
  auto [ec, chunk] = co_await chan.async_receive(kTuple);
  // An error and the end marker look the same to the caller: both give nullopt.
  if (ec || !chunk) co_return std::nullopt;
  co_return std::move(*chunk);
}

asio::awaitable<Waited<std::string>> wait_text(Chan<std::string>& chan, std::chrono::milliseconds limit) {
  return wait_one<std::string>(chan, limit);
}
asio::awaitable<Waited<bool>> wait_flag(Chan<bool>& chan, std::chrono::milliseconds limit) {
  return wait_one<bool>(chan, limit);
}

// With the single slot that make_text_oneshot gives, a second send fails while the first value is
// unread.
bool try_send_text(Chan<std::string>& chan, std::string value) {
  return chan.try_send(boost::system::error_code{}, std::move(value));
}
bool try_send_flag(Chan<bool>& chan, bool value) { return chan.try_send(boost::system::error_code{}, value); }

// The one slot lets a value be left before anyone waits for it.
std::shared_ptr<Chan<std::string>> make_text_oneshot() { return std::make_shared<Chan<std::string>>(rt::io(), 1); }
std::shared_ptr<Chan<bool>> make_flag_oneshot() { return std::make_shared<Chan<bool>>(rt::io(), 1); }
std::shared_ptr<AudioChan> make_audio_channel(size_t capacity) {
  return std::make_shared<AudioChan>(rt::io(), capacity);
}

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters of UUID text plus the terminating zero.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two '=', two bytes give three and one. For "M" (77), v
  // >> 18 is 19, T, and the next six bits are 16, Q, so the result is TQ==.
  if (size_t rest = in.size() - i; rest) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string pcm_le_bytes(std::span<const int16_t> samples) {
  std::string out(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    // The unsigned copy keeps the sign out of the shift: -2 becomes 0xFFFE and goes out as FE FF,
    // whatever the machine's byte order.
    auto v = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

std::string url_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes above 127 stay positive as table indexes. Multi-byte characters are escaped
  // byte by byte: a space becomes %20 and é becomes %C3%A9.
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string primary_language(const std::optional<std::string>& language) {
  if (!language || *language == "auto") return "";
  // zh-CN gives zh; without a hyphen find returns npos and substr keeps the whole text.
  return language->substr(0, language->find('-'));
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Reads up to three digits after the first prefix found, so "HTTP error: 401" gives 401. A
// non-digit among them gives 0, the same as no prefix.
int status_of(std::string_view error_text) {
  constexpr std::string_view kPrefix = "HTTP error: ";
  auto at = error_text.find(kPrefix);
  if (at == std::string_view::npos) return 0;
  int code = 0;
  for (size_t i = at + kPrefix.size(); i < error_text.size() && i < at + kPrefix.size() + 3; ++i) {
    if (error_text[i] < '0' || error_text[i] > '9') return 0;
    code = code * 10 + (error_text[i] - '0');
  }
  return code;
}

}  // namespace murmex::cloud
