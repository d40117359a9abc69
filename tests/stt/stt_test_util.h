/*
 * Lets plain, blocking tests drive the recognition coroutines and watch what an engine asks of its
 * on-device bridge. A task is spawned on the shared io context while the test thread waits for its
 * future. For the bridge, a factory hook hands out scripted bridges that all share one script
 * object: the test sets answers and failures there beforehand and reads the recorded calls
 * afterwards. Each bridge method holds the script's mutex while it runs.
 */
#pragma once
// Shared pieces of the speech-recognition tests: running a coroutine to
// completion, test audio, and a scripted on-device bridge.
#include <cmath>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "stt_engine/ane/bridge.h"
#include "stt_engine/traits.h"
#include "utils/runtime.h"

#include "support/bounded_wait.h"

namespace murmex::test {

// Blocks the calling thread, so it must not be called from a thread that rt::io() needs to run the
// task. An exception that leaves the coroutine is rethrown here by the future.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  return test::get_within(boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future),
                         std::chrono::seconds(120), "recognition");
}
inline void run_sync(boost::asio::awaitable<void> task) {
  test::get_within(boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future), std::chrono::seconds(120),
                   "recognition");
}

// A quiet 440 Hz tone, 16 kHz.
inline std::vector<float> tone(size_t samples, float amplitude = 0.1f) {
  std::vector<float> s(samples);
  // One period is 16000 / 440, about 36.4 samples, so short buffers hold only part of a wave.
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return s;
}
inline AudioChunk tone_pcm(size_t samples) {
  AudioChunk out;
  // The cast cuts toward zero: the peak of 0.1 becomes 3276.7 and is stored as 3276.
  for (float v : tone(samples)) out.push_back(static_cast<int16_t>(v * 32767.0f));
  return out;
}

// What a scripted bridge was asked and what it answers. Shared with the test
// so it can be inspected after the engine took the bridge.
struct BridgeScript {
  // Guards the fields below. A test that looks at them while the engine may still be calling the
  // bridge must hold it as well.
  std::mutex mutex;
  bool apple_silicon = true;
  int init_batch_calls = 0;
  int init_streaming_calls = 0;
  int start_calls = 0;
  int finish_calls = 0;
  std::vector<size_t> transcribed_sizes;
  std::vector<std::vector<float>> transcribed;
  std::vector<size_t> fed_sizes;
  int feed_calls = 0;
  // A default-constructed expected<void> is a success, so start and batch set-up work unless a
  // test assigns an error.
  std::expected<void, std::string> init_batch_result;
  std::string transcribe_text = " on device ";
  std::expected<void, std::string> start_result;
  // The count is raised before the comparison, so -1 never matches. With 2, the first feed is
  // recorded, the second fails and the third works again.
  int fail_feed_at = -1;  // 1-based feed call that fails
  std::expected<std::string, std::string> finish_result = std::string("streamed");
  bool throw_on_finish = false;
  bool throw_on_transcribe = false;
};

// Answers from the shared script. Counters go up before a scripted failure is returned or thrown,
// so failed calls are counted, whereas the size and sample lists hold only calls that succeeded.
class ScriptedBridge final : public ane::AneBridge {
 public:
  explicit ScriptedBridge(std::shared_ptr<BridgeScript> s) : s_(std::move(s)) {}
  bool is_apple_silicon() override {
    auto l = lock();
    return s_->apple_silicon;
  }
  std::expected<void, std::string> init_batch() override {
    auto l = lock();
    ++s_->init_batch_calls;
    return s_->init_batch_result;
  }
  std::expected<std::string, std::string> transcribe(std::span<const float> samples) override {
    auto l = lock();
    if (s_->throw_on_transcribe) throw std::runtime_error("binding blew up");
    s_->transcribed_sizes.push_back(samples.size());
    // The span only borrows the caller's samples, so they are copied to outlast the call.
    s_->transcribed.emplace_back(samples.begin(), samples.end());
    return s_->transcribe_text;
  }
  std::expected<void, std::string> init_streaming() override {
    auto l = lock();
    ++s_->init_streaming_calls;
    return {};
  }
  std::expected<void, std::string> start_session() override {
    auto l = lock();
    ++s_->start_calls;
    return s_->start_result;
  }
  std::expected<void, std::string> feed(std::span<const float> samples) override {
    auto l = lock();
    ++s_->feed_calls;
    if (s_->feed_calls == s_->fail_feed_at) return std::unexpected(std::string("device busy"));
    s_->fed_sizes.push_back(samples.size());
    return {};
  }
  std::expected<std::string, std::string> finish_session() override {
    auto l = lock();
    ++s_->finish_calls;
    if (s_->throw_on_finish) throw std::runtime_error("binding blew up");
    return s_->finish_result;
  }

 private:
  // Each method keeps the returned lock in a local until it returns or throws. The mutex is not
  // recursive, so a method must not call another one while holding it.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(s_->mutex); }
  std::shared_ptr<BridgeScript> s_;
};

// Installs scripted bridges for the life of the object.
class ScopedScriptedBridge {
 public:
  ScopedScriptedBridge() : script(std::make_shared<BridgeScript>()) {
    // The factory captures its own reference to the script, not this object. Every bridge it makes
    // shares that script, so counts add up across bridges.
    auto s = script;
    ane::set_bridge_factory([s]() -> std::expected<std::unique_ptr<ane::AneBridge>, std::string> {
      return std::make_unique<ScriptedBridge>(s);
    });
  }
  ~ScopedScriptedBridge() { ane::set_bridge_factory(nullptr); }
  std::shared_ptr<BridgeScript> script;
};

}  // namespace murmex::test
