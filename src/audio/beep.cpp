/*
 * Synthesises the start and stop cues as in-memory WAV data and plays them on a thread of their
 * own, so whoever asks for a cue does not wait for the audio device. A request passes play_cue's
 * interval and enabled checks, travels as a message through the BeepChannel, and is decoded and
 * played by run_cue_thread. init_beep_player has to come first, since a message without a channel
 * is dropped. The enabled flag and the channel pointer are guarded by mutex_.
 */
#include "audio/beep.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <utility>

#include "logging/log.h"

namespace murmex::audio {

namespace {

constexpr uint32_t kCueRate = 44100;
constexpr size_t kCueSamples = 6615;  // 150 ms

// Writes the low byte first, as RIFF requires, whatever the host's byte order: 44100 (0xAC44)
// becomes 44 AC 00 00.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// A tone gliding linearly between two frequencies and two amplitudes, with
// 5 ms raised-cosine fades so it starts and ends without a click.
std::vector<uint8_t> synth_cue(double f0, double f1, double a0, double a1) {
  std::vector<uint8_t> b;
  const uint32_t data_bytes = kCueSamples * 2;
  b.reserve(44 + data_bytes);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out the first 8 bytes of the file. Here the data is 6615 * 2 = 13230
  // bytes, so the field holds 13266 and the whole file is 13274 bytes.
  put_u32(b, 36 + data_bytes);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(b, 16);
  put_u16(b, 1);  // PCM
  put_u16(b, 1);  // mono
  put_u32(b, kCueRate);
  // Bytes per second: 44100 samples of 2 bytes make 88200. The next two fields, bytes per frame
  // and bits per sample, must agree with it.
  put_u32(b, kCueRate * 2);
  put_u16(b, 2);
  put_u16(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_u32(b, data_bytes);
  // 44100 / 200 gives 220 samples in integer division.
  const size_t fade = kCueRate / 200;
  double phase = 0.0;
  for (size_t i = 0; i < kCueSamples; ++i) {
    double t = static_cast<double>(i) / (kCueSamples - 1);
    double f = f0 + (f1 - f0) * t;
    double a = a0 + (a1 - a0) * t;
    double env = 1.0;
    // Rises from 0 at sample 0 through 0.5 at sample 110 to full level at 220. The next line
    // mirrors it, reaching 0 at the last sample, 6614.
    if (i < fade) env = 0.5 - 0.5 * std::cos(std::numbers::pi * i / fade);
    if (i >= kCueSamples - fade) env = 0.5 - 0.5 * std::cos(std::numbers::pi * (kCueSamples - 1 - i) / fade);
    double v = a * env * std::sin(phase);
    // Phase is accumulated step by step because the frequency changes with each sample; this keeps
    // the wave continuous and its pitch on the intended glide.
    phase += 2.0 * std::numbers::pi * f / kCueRate;
    // The amplitude must stay within 1.0 to fit 16 bits. The cues peak at 0.29, or about 9502.
    put_u16(b, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767.0))));
  }
  return b;
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

const char* cue_name(BeepMessage m) { return m == BeepMessage::Start ? "start" : "stop"; }

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would not
// fit a signed int.
uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Built on the first call and reused afterwards; initialisation of a local static is thread-safe.
// This cue rises in pitch and volume while the stop cue falls in both, so they are easy to tell
// apart.
const std::vector<uint8_t>& start_cue_wav() {
  static const auto wav = synth_cue(400.0, 700.0, 0.08, 0.29);
  return wav;
}

const std::vector<uint8_t>& stop_cue_wav() {
  static const auto wav = synth_cue(500.0, 200.0, 0.29, 0.13);
  return wav;
}

// Walks the chunks after the 12-byte header, skips unknown ones and returns at the first data
// chunk, which must follow a fmt chunk. Samples stay interleaved by channel, and an odd last byte
// is dropped.
std::expected<DecodedWav, std::string> decode_wav(std::span<const uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return std::unexpected("not a RIFF/WAVE file");
  DecodedWav out;
  bool have_fmt = false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint8_t* h = b.data() + pos;
    uint32_t size = rd32(h + 4);
    size_t body = pos + 8;
    // Checked before any byte of the body is read, so a false size cannot lead past the end of the
    // span.
    if (body + size > b.size()) return std::unexpected("truncated chunk");
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 15 of the chunk.
      if (size < 16) return std::unexpected("bad fmt chunk");
      if (rd16(b.data() + body) != 1 || rd16(b.data() + body + 14) != 16)
        return std::unexpected("only 16-bit PCM is supported");
      out.channels = rd16(b.data() + body + 2);
      out.sample_rate = rd32(b.data() + body + 4);
      have_fmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected("data before fmt");
      out.samples.resize(size / 2);
      for (size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = static_cast<int16_t>(rd16(b.data() + body + 2 * i));
      if (out.channels == 0 || out.sample_rate == 0) return std::unexpected("bad format");
      return out;
    }
    // Chunks are padded to an even length: one of 5 bytes takes up 6.
    pos = body + size + (size & 1);
  }
  return std::unexpected("no data chunk");
}

// ---- BeepPlayer ------------------------------------------------------------------------

BeepPlayer::BeepPlayer(Clock clock) : clock_(clock ? std::move(clock) : Clock(now_ms)) {}

// The inner block ends the lock before logging, here and in enable() and disable(), so a slow log
// write does not delay a cue.
void BeepPlayer::initialize(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  log::info(enabled ? "beep_player_initialized-enabled" : "beep_player_initialized-disabled");
}

void BeepPlayer::enable() {
  {
    std::lock_guard lock(mutex_);
    enabled_ = true;
  }
  log::info("beep_player_enabled");
}

void BeepPlayer::disable() {
  {
    std::lock_guard lock(mutex_);
    enabled_ = false;
  }
  log::info("beep_player_disabled");
}

bool BeepPlayer::is_enabled() {
  std::lock_guard lock(mutex_);
  return enabled_;
}

bool BeepPlayer::should_play() {
  uint64_t now = clock_();
  uint64_t last = last_play_ms_.load();
  // The wall clock can be set back; that counts as no time elapsed instead of wrapping round to a
  // huge number.
  uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed >= 300) {
    // Stored only on acceptance, so refused requests do not lengthen the wait. After a cue at 1000
    // ms, one at 1200 is refused and one at 1300 passes. Start and stop share this interval.
    last_play_ms_.store(now);
    return true;
  }
  log::info("beep_debounced", {{"elapsed_ms", elapsed}});
  return false;
}

void BeepPlayer::play(BeepMessage message) {
  std::lock_guard lock(mutex_);
  if (sender_) (void)sender_->send(message);
}

void BeepPlayer::play_cue(BeepMessage message) {
  // Comes before the enabled check, so a request made while cues are disabled also begins a new
  // interval.
  if (!should_play()) return;
  if (!is_enabled()) {
    log::info(message == BeepMessage::Start ? "beep_skipped-start_disabled" : "beep_skipped-stop_disabled");
    return;
  }
  play(message);
}

// Swaps the channel under the lock but closes the old one outside it, so close() runs without
// holding mutex_. Passing null leaves later cues undelivered.
void BeepPlayer::set_sender(std::shared_ptr<BeepChannel> sender) {
  std::shared_ptr<BeepChannel> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(sender_, std::move(sender));
  }
  if (old) old->close();  // the old cue thread ends once its queue is drained
}

BeepPlayer& beep_player() {
  static auto* p = new BeepPlayer();
  return *p;
}

void init_beep_player() {
  log::info("beep_audio_embedded");
  // The player and the thread share ownership of the channel. It is set before the thread starts,
  // so early cues wait in the queue. The detached thread ends when the channel is closed.
  auto ch = std::make_shared<BeepChannel>();
  beep_player().set_sender(ch);
  std::thread([ch] { run_cue_thread(ch, default_host()); }).detach();
}

void initialize_beep_player(bool enabled) { beep_player().initialize(enabled); }
void enable_beep() { beep_player().enable(); }
void disable_beep() { beep_player().disable(); }
void play_start_beep() { beep_player().play_cue(BeepMessage::Start); }
void play_stop_beep() { beep_player().play_cue(BeepMessage::Stop); }

void run_cue_thread(std::shared_ptr<BeepChannel> messages, std::shared_ptr<AudioHost> host) {
  auto output = host->default_output_device();
  if (!output) {
    log::warn("output_stream_failed", {{"error", output.error()}});
    // Without an output device nobody will read the channel again, so it is closed instead of
    // being left to collect messages.
    messages->close();
    return;
  }
  // The device is looked up once, but each cue gets a new player, so a failure there costs one cue
  // and the loop continues. recv() yields nothing once the channel is closed and drained, which
  // ends the thread.
  while (auto m = messages->recv()) {
    const char* name = cue_name(*m);
    auto player = (*output)->create_player(1.0f);
    if (!player) {
      log::warn("sink_creation_failed", {{"error", player.error()}, {"beep", name}});
      continue;
    }
    auto wav = decode_wav(*m == BeepMessage::Start ? start_cue_wav() : stop_cue_wav());
    if (!wav) {
      log::warn("decode_failed", {{"error", wav.error()}, {"beep", name}});
      continue;
    }
    log::info("beep_playing", {{"beep", name}});
    if (auto r = (*player)->play(wav->samples, wav->sample_rate, wav->channels); !r)
      log::warn("beep_play_failed", {{"error", r.error()}, {"beep", name}});
    log::info("beep_completed", {{"beep", name}});
  }
}

}  // namespace murmex::audio
