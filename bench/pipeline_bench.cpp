// The dictation pipeline's own latency: from the stop of a recording to the
// text handed to the injector, with a recognizer that answers at once and
// the fixed 100 ms insertion delay taken out; once unpolished (/0) and once
// through the polish step with an engine that answers at once (/1). Everything
// else is real: the recorder on a live, real-time device (half a second of
// tone, then silence, still running at the stop), the chunk queue and tail
// flush, the session task, post-processing, the history entry in SQLite, and
// the events.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include <unistd.h>
#include <vector>

#include "audio/platform/file_host.h"
#include "events/sink.h"
#include "services/pipeline.h"
#include "services/polish_step.h"
#include "services/recording.h"
#include "state/app_state.h"
#include "text_injector/injector.h"
#include "utils/paths.h"

namespace {

using namespace murmex;
using Clock = std::chrono::steady_clock;

class NullSink : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const events::Json&) override { return {}; }
};

class InstantConsumer final : public RecordingConsumer {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send_chunk(AudioChunk) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> finish() override {
    co_return std::string("the quick brown fox jumps over the lazy dog");
  }
  void set_partial_callback(PartialCallback) override {}
};

class InstantPolishEngine final : public PolishEngine {
 public:
  PolishEngineType engine_type() const override { return PolishEngineType::Cloud; }
  boost::asio::awaitable<std::expected<PolishResult, std::string>> polish(PolishRequest request) override {
    PolishResult r;
    r.text = "The quick brown fox jumps over the lazy dog.";
    r.duration_ms = request.text.empty() ? 0 : 1;
    co_return r;
  }
};

double g_unpolished_median_ms = 0;

// Notes when the pipeline hands over its text.
struct Delivery {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  std::string text;
};

class TimingInjector final : public text_injector::TextInjector {
 public:
  explicit TimingInjector(std::shared_ptr<Delivery> d) : d_(std::move(d)) {}
  void insert(std::string_view text) override {
    std::lock_guard lock(d_->mutex);
    d_->at = Clock::now();
    d_->text = text;
    d_->cv.notify_all();
  }

 private:
  std::shared_ptr<Delivery> d_;
};

void BM_StopToInsertedText(benchmark::State& bench) {
  namespace fs = std::filesystem;
  const bool polished = bench.range(0) == 1;
  fs::path home = fs::temp_directory_path() / ("murmex-pipeline-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  AppPaths::reset_for_tests();
  AppPaths::init_from_app_dir(home / "data" / "murmex");
  AppPaths::ensure_dirs();

  auto host = std::make_shared<audio::FileHost>();
  audio::set_default_host(host);
  events::set_sink(std::make_shared<NullSink>());
  auto delivery = std::make_shared<Delivery>();
  text_injector::set_injector_factory([delivery] { return std::make_unique<TimingInjector>(delivery); });
  services::set_local_consumer_factory(
      [](const services::LocalConsumerRequest&) { return std::make_unique<InstantConsumer>(); });
  services::PipelineTimings timings;
  timings.insert_delay = std::chrono::milliseconds(0);
  services::set_pipeline_timings(timings);

  auto state = AppState::create();
  {
    auto s = state->settings.lock();
    s->window_context_enabled = false;
    s->beep_on_record = false;
    s->correction_memory_enabled = false;
    if (polished) {
      s->refinement_enabled = true;
      s->cloud_polish_enabled = true;
      s->active_cloud_polish_provider = "openai";
      CloudProviderConfig c;
      c.api_key = "bench";
      c.model = "bench";
      s->cloud_polish_configs["openai"] = c;
    }
  }
  services::set_polish_engine_override(polished ? std::make_shared<InstantPolishEngine>() : nullptr);
  // Half a second of a quiet tone per recording.
  std::vector<float> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * static_cast<float>((i % 100) < 50 ? 1 : -1);

  std::vector<double> ms;
  int n = 0;
  for (auto _ : bench) {
    audio::FileInputSpec spec;
    spec.name = "bench-mic-" + std::to_string(n++);
    spec.samples = tone;
    // A live microphone: paced in real time and still sending (silence) when
    // the stop comes, so the stop waits for the device as it would for a real one.
    spec.speed = 1.0;
    spec.silence_after_end = true;
    host->add_input(spec);
    host->set_default_input(spec.name);
    {
      std::lock_guard lock(delivery->mutex);
      delivery->at.reset();
    }
    if (!services::start_recording_sync(state, std::nullopt)) {
      bench.SkipWithError("start failed");
      break;
    }
    // Wait (untimed) until the recording holds the tone.
    for (;;) {
      auto st = *state->streaming.lock();
      if (st && st->capture && st->capture->raw->lock()->size() >= tone.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto stop_at = Clock::now();
    (void)services::stop_recording_sync(state);
    std::unique_lock lock(delivery->mutex);
    if (!delivery->cv.wait_for(lock, std::chrono::seconds(10), [&] { return delivery->at.has_value(); })) {
      bench.SkipWithError("no delivery");
      break;
    }
    const double elapsed = std::chrono::duration<double>(*delivery->at - stop_at).count();
    if (polished && delivery->text != "The quick brown fox jumps over the lazy dog") {
      bench.SkipWithError("the polished text was not delivered");
      break;
    }
    lock.unlock();
    bench.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000.0);
    services::wait_for_session_tasks(std::chrono::seconds(10));
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    bench.counters["median_ms"] = median;
    bench.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    // Below 1: within the 30 ms target.
    bench.counters["median_vs_30ms_target"] = median / 30.0;
    if (!polished) g_unpolished_median_ms = median;
    // Below 1: polishing adds less than 5 ms of our own work.
    if (polished && g_unpolished_median_ms > 0)
      bench.counters["polish_added_vs_5ms_target"] = (median - g_unpolished_median_ms) / 5.0;
  }
  services::set_polish_engine_override(nullptr);
  services::set_local_consumer_factory(nullptr);
  text_injector::set_injector_factory(nullptr);
  services::set_pipeline_timings({});
  state.reset();
  audio::set_default_host(nullptr);
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_StopToInsertedText)->Arg(0)->Arg(1)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
