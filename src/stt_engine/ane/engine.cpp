/*
 * Runs batch and streaming speech recognition through one bridge, padding batch audio with silence
 * first. Recognition calls pass through locked, which admits one job at a time, and package_call,
 * which turns failures and exceptions into error text. Transcribing, feeding and finishing run on
 * a blocking worker that shares ownership of the runtime, while starting a session runs on the
 * calling thread. Transcription loads the batch model first if this engine has not yet done so; a
 * stream goes through start, feed and finish.
 */
#include "stt_engine/ane/engine.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "logging/log.h"
#include "stt_engine/sherpa_onnx/recognizer_spec.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSecond = 16000;
// Both limits leave room for the silence: 208000 + 2 * 16000 and 224000 + 16000 each give 240000
// samples, so no padded clip is longer than 15 s.
constexpr size_t kPadBothLimit = 208000;   // 13 s
constexpr size_t kPadAfterLimit = 224000;  // 14 s
constexpr const char* kPoisoned = "Ane runtime mutex poisoned";
constexpr const char* kPackageFolder = "OnDeviceSpeech";

// A call into the package: a failure is prefixed with what was attempted; an
// exception escaping the binding becomes the crash text instead of ending the
// program.
template <typename F>
auto package_call(F&& f, const char* failure_prefix, const char* crash_text) -> decltype(f()) {
  // An exception caught here never reaches the catch in locked, so a crashing package call returns
  // an error without poisoning the runtime, and later calls still get through.
  try {
    auto r = f();
    if (!r) return std::unexpected(std::string(failure_prefix) + " " + r.error());
    return r;
  } catch (...) {
    return std::unexpected(std::string(crash_text));
  }
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

fs::path asr_marker_path() { return AppPaths::models_dir() / "ane" / ".asr_initialized"; }

// Looks only at whether the marker exists, not at its content; a path that cannot be examined
// counts as not ready instead of throwing.
bool asr_marker_ready() {
  std::error_code ec;
  return fs::exists(asr_marker_path(), ec);
}

// Creates a bridge just to ask the question and drops it on return. A factory error or an
// exception from the query counts as unsupported.
bool is_ane_supported() {
  auto bridge = ane::create_bridge();
  if (!bridge) return false;
  try {
    return (*bridge)->is_apple_silicon();
  } catch (...) {
    return false;
  }
}

std::optional<fs::path> ane_models_cache_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / "Library" / "Application Support" / kPackageFolder / "Models";
}

// Adds one second of silence at both ends up to 13 s, only at the end up to 14 s, and nothing
// beyond. For example, 16000 samples become 48000, 208001 become 224001, and 224001 stay as they
// are. Empty input becomes two seconds of silence.
std::vector<float> pad_for_ane(std::vector<float> samples) {
  size_t n = samples.size();
  if (n > kPadAfterLimit) return samples;
  std::vector<float> out;
  if (n <= kPadBothLimit) {
    out.reserve(n + 2 * kSecond);
    out.resize(kSecond, 0.0f);
  } else {
    out.reserve(n + kSecond);
  }
  out.insert(out.end(), samples.begin(), samples.end());
  out.resize(out.size() + kSecond, 0.0f);
  return out;
}

// The runtime and both flags sit behind shared pointers so that a job on a worker thread can hold
// them itself and does not depend on the engine object staying alive.
AneEngine::AneEngine(std::unique_ptr<ane::AneBridge> bridge)
    : runtime_(std::make_shared<Runtime>()),
      batch_initialized_(std::make_shared<std::atomic<bool>>(false)),
      streaming_claimed_(std::make_shared<std::atomic<bool>>(false)) {
  runtime_->bridge = std::move(bridge);
}

std::expected<AneEngine, std::string> AneEngine::create() {
  auto bridge = ane::create_bridge();
  if (!bridge) return std::unexpected("Ane bridge creation failed: " + bridge.error());
  bool apple_silicon = false;
  try {
    apple_silicon = (*bridge)->is_apple_silicon();
  } catch (...) {
    apple_silicon = false;
  }
  if (!apple_silicon) {
    return std::unexpected(
        std::string("Ane requires Apple Silicon (ANE). This process may be running under Rosetta 2."));
  }
  log::info("engine_initialized", {{"engine", "ane"}});
  return AneEngine(std::move(*bridge));
}

namespace {
// Runs f(bridge) under the runtime mutex; a failure escaping f poisons it.
template <typename Runtime, typename F>
auto locked(Runtime& rt, F&& f) -> decltype(f(*rt.bridge)) {
  // The lock is held for all of f, so several bridge calls made inside one f cannot be interleaved
  // with those of another thread.
  std::lock_guard lock(rt.mutex);
  if (rt.poisoned) return std::unexpected(std::string(kPoisoned));
  try {
    return f(*rt.bridge);
  } catch (...) {
    // Reached by exceptions thrown in f outside package_call, such as a failed allocation while
    // trimming text. The flag is set while the lock is still held and nothing here clears it, so
    // each later call on this runtime is refused.
    rt.poisoned = true;
    throw;
  }
}
}  // namespace

// The marker is written only after the model has loaded, so a failed load never creates one. This
// runs on the calling thread and can block for the whole download.
std::expected<void, std::string> AneEngine::ensure_asr_initialized() const {
  log::info("asr_init_start \u2014 first run downloads Parakeet (~500 MB, 20\u201330 s)", {{"engine", "ane"}});
  auto init = locked(*runtime_, [](ane::AneBridge& bridge) -> std::expected<void, std::string> {
    return package_call([&] { return bridge.init_batch(); }, "Ane batch initialisation failed:",
                        "Ane batch initialisation panicked \u2014 runtime may be in a bad state");
  });
  if (!init) return init;
  fs::path marker = asr_marker_path();
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create ane model dir: " + ec.message());
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (out) out << "ready";
    if (out) out.flush();
    if (!out) return std::unexpected("Failed to write ASR marker file: " + std::string(std::strerror(errno)));
  }
  // Set last: if writing the marker fails, the flag is left as it was, and a transcription that
  // finds it false loads the model itself.
  batch_initialized_->store(true);
  log::info("asr_init_complete", {{"engine", "ane"}, {"marker", marker}});
  return {};
}

boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> AneEngine::transcribe(
    TranscriptionRequest request) const {
  auto started = std::chrono::steady_clock::now();
  size_t original = request.samples.size();
  std::vector<float> padded = pad_for_ane(std::move(request.samples));
  log::debug("ane_onset_silence_pad",
             {{"engine", "ane"}, {"original_samples", original}, {"padded_samples", padded.size()}});

  // Local copies let the job capture the shared state instead of this, keeping the bridge alive
  // until the job ends.
  auto runtime = runtime_;
  auto flag = batch_initialized_;
  // Starts as an error because a default-constructed expected would look like a successful empty
  // transcript.
  std::expected<std::string, std::string> outcome = std::unexpected(std::string());
  try {
    // Named work: g++ 12 destroys lambda temporaries in co_await expressions twice.
    auto work = [runtime, flag, samples = std::move(padded)]() {
      return locked(*runtime, [&](ane::AneBridge& bridge) -> std::expected<std::string, std::string> {
        // Tested under the runtime mutex, so two first transcriptions at once cannot both load the
        // model. A failed load leaves the flag false, and the next transcription tries again.
        if (!flag->load()) {
          auto init = package_call([&] { return bridge.init_batch(); }, "Ane batch initialisation failed:",
                                   "Ane batch initialisation panicked \u2014 runtime may be in a bad state");
          if (!init) return std::unexpected(init.error());
          flag->store(true);
          log::info("asr_loaded_for_runtime_instance", {{"engine", "ane"}});
        }
        auto text = package_call([&] { return bridge.transcribe(samples); }, "Ane transcription failed:",
                                 "Ane transcription panicked \u2014 runtime may be in a bad state");
        if (!text) return text;
        return sherpa::trim_unicode_space(*text);
      });
    };
    outcome = co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected("Ane blocking task failed: " + std::string(e.what()));
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  TranscriptionResult result;
  result.text = std::move(*outcome);
  result.engine = EngineType::Ane;
  // Covers padding, the wait for a worker and the mutex, and any model load, not just recognition.
  result.total_ms = elapsed_ms(started);
  log::info("transcription_completed",
            {{"engine", "ane"}, {"chars", result.text.size()}, {"total_ms", result.total_ms}});
  co_return result;
}

std::expected<void, std::string> AneEngine::start_streaming_session() const {
  // Initialisation and session start share one lock, so no other call reaches the bridge between
  // them. Initialisation is requested on every start, with no flag to skip it, and the caller
  // waits here while another job holds the mutex.
  auto r = locked(*runtime_, [](ane::AneBridge& bridge) -> std::expected<void, std::string> {
    auto init = package_call([&] { return bridge.init_streaming(); },
                             "Ane streaming initialisation failed:", "Ane streaming initialisation panicked");
    if (!init) return init;
    return package_call([&] { return bridge.start_session(); },
                        "Ane streaming start failed:", "Ane streaming start panicked");
  });
  if (r) log::info("streaming_session_started", {{"engine", "ane"}});
  return r;
}

boost::asio::awaitable<std::expected<void, std::string>> AneEngine::feed_streaming(std::vector<float> samples) const {
  auto runtime = runtime_;
  try {
    // The job owns the samples, so the span given to the bridge stays valid until feed returns.
    auto work = [runtime, samples = std::move(samples)]() {
      return locked(*runtime, [&](ane::AneBridge& bridge) -> std::expected<void, std::string> {
        return package_call([&] { return bridge.feed(samples); },
                            "Ane streaming feed failed:", "Ane streaming feed panicked");
      });
    };
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected("Ane streaming feed task failed: " + std::string(e.what()));
  }
}

// Returns the session's text with surrounding white space trimmed. The streaming claim is not
// touched, so whoever took it must still call release_streaming.
boost::asio::awaitable<std::expected<std::string, std::string>> AneEngine::finish_streaming() const {
  auto runtime = runtime_;
  try {
    auto work = [runtime]() {
      return locked(*runtime, [&](ane::AneBridge& bridge) -> std::expected<std::string, std::string> {
        auto text = package_call([&] { return bridge.finish_session(); },
                                 "Ane streaming finish failed:", "Ane streaming finish panicked");
        if (!text) return text;
        return sherpa::trim_unicode_space(*text);
      });
    };
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected("Ane streaming finish task failed: " + std::string(e.what()));
  }
}

bool AneEngine::try_claim_streaming() const {
  bool expected = false;
  // Test and set are one atomic step, so of several simultaneous callers just one gets true. The
  // session methods do not check the claim; callers have to take it before starting.
  return streaming_claimed_->compare_exchange_strong(expected, true);
}

void AneEngine::release_streaming() const { streaming_claimed_->store(false); }

boost::asio::awaitable<std::expected<void, std::string>> prepare_ane_model() {
  try {
    auto work = []() -> std::expected<void, std::string> {
      // This engine lives only for the job. What outlasts it is the marker and whatever the
      // package stored, so an engine created later still loads the model for itself.
      auto engine = AneEngine::create();
      if (!engine) return std::unexpected(engine.error());
      return engine->ensure_asr_initialized();
    };
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected("Ane blocking task failed: " + std::string(e.what()));
  }
}

}  // namespace murmex
