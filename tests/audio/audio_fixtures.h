/*
 * Makes test signals, reads sound files back and records emitted events for audio tests.
 * Multi-channel samples are interleaved floats, and speech() goes through read_wav_floats(), so
 * both report failure as an empty vector. EventCapture guards its list with a mutex, which lets a
 * test poll named() through wait_until() while other threads emit.
 */
#pragma once
// Signals, speech and event capture shared by the audio tests.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/platform/file_host.h"
#include "events/sink.h"
#include "support/temp_dir.h"

namespace murmex::test {

// Mono sine.
inline std::vector<float> sine(double freq, double seconds, uint32_t rate, float amp = 0.5f) {
  // The length is cut to whole samples: 0.5 seconds at 48000 gives 24000. The wave starts at phase
  // 0, so the first sample is 0.
  std::vector<float> v(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < v.size(); ++i) v[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

// Deterministic white noise.
inline std::vector<float> noise(size_t n, float amp, unsigned seed = 7) {
  // A fixed seed gives the same samples on each run with the same standard library.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Repeats each mono sample on every channel.
inline std::vector<float> interleave(const std::vector<float>& mono, uint16_t channels) {
  // With two channels, the samples a, b become a, a, b, b.
  std::vector<float> v;
  v.reserve(mono.size() * channels);
  for (float s : mono)
    for (uint16_t c = 0; c < channels; ++c) v.push_back(s);
  return v;
}

// Returns an empty vector when the file cannot be opened, and then leaves info_out untouched.
inline std::vector<float> read_wav_floats(const std::filesystem::path& p, SF_INFO* info_out = nullptr) {
  // libsndfile expects a zeroed structure when it opens a file for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> v(static_cast<size_t>(info.frames) * info.channels);
  // Counts in frames, one sample per channel, which is why the buffer holds frames times channels.
  sf_readf_float(f, v.data(), info.frames);
  sf_close(f);
  if (info_out) *info_out = info;
  return v;
}

// Speech from espeak-ng, converted by sox to the given rate and channel
// count. Empty when the tools are missing.
inline std::vector<float> speech(const std::filesystem::path& dir, const std::string& text, uint32_t rate,
                                 uint16_t channels) {
  // This name is the same for each call, so another call in the same directory overwrites it. The
  // converted file's name carries rate and channels, as in speech_48000_2.wav, and tests may open
  // it by that name.
  auto raw = dir / "speech_raw.wav";
  auto out = dir / ("speech_" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav");
  std::string cmd = "espeak-ng -s 150 -w '" + raw.string() + "' \"" + text + "\" >/dev/null 2>&1 && sox '" +
                    raw.string() + "' -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " '" +
                    out.string() + "' >/dev/null 2>&1";
  // The commands are joined by &&, so a missing or failing tool of either kind ends up here.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_wav_floats(out);
}

// Collects every emitted event while alive.
class EventCapture : public events::EventSink {
 public:
  struct Event {
    std::string name;
    events::Json payload;
  };
  // The capture is registered before it is returned, so events emitted from then on are recorded.
  static std::shared_ptr<EventCapture> install() {
    auto c = std::make_shared<EventCapture>();
    events::set_sink(c);
    return c;
  }
  // Copies the name, as the view may not outlive the call, and reports success each time.
  std::expected<void, std::string> emit(std::string_view event, const events::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    return {};
  }
  // Returns copies in order of arrival, so the caller can read them without the lock while more
  // events come in.
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Polls `cond` every 5 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace murmex::test
