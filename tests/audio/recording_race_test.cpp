// Start, stop and cancel arriving from several threads at once (the hotkey,
// the tray, the page) on a real sound server: whatever the interleaving, a
// stop or cancel sent after a start began acts on that start, and the state
// never locks up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "audio/pulse_server.h"
#include "support/session.h"
#include "audio/platform/audio_host.h"
#include "audio/recorder.h"
#include "services/pipeline.h"
#include "services/recording.h"
#include "state/app_state.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

using namespace std::chrono_literals;

class SilentConsumer final : public RecordingConsumer {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send_chunk(AudioChunk) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> finish() override { co_return std::string(); }
  void set_partial_callback(PartialCallback) override {}
};

enum class Op { Start, Stop, Cancel };

struct Scenario {
  const char* name;
  std::vector<Op> after_start;  // sent once the start has begun, together
  bool ends_idle;               // every later request is a stop or a cancel
};

class RecordingRace : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse = std::make_unique<test::PulseServer>();
    MURMEX_NEEDS(pulse->ready(), "no PulseAudio daemon can run here");
    ASSERT_TRUE(pulse->start_microphone());
    home = std::make_unique<test::ScopedHome>(dir.path());
    AppPaths::reset_for_tests();
    AppPaths::init_from_app_dir(dir.path() / "data");
    AppPaths::ensure_dirs();
    audio::set_default_host(nullptr);
    state = AppState::create();
    {
      auto s = state->settings.lock();
      s->window_context_enabled = false;
      s->beep_on_record = false;
      s->pill_indicator_mode = "never";
    }
    services::set_local_consumer_factory(
        [](const services::LocalConsumerRequest&) { return std::make_unique<SilentConsumer>(); });
    events = test::EventRecorder::install();
  }

  void TearDown() override {
    if (!state) return;
    EXPECT_TRUE(services::wait_for_session_tasks(30s));
    services::set_local_consumer_factory(nullptr);
    events::set_sink(nullptr);
    state.reset();
    audio::set_default_host(nullptr);
    AppPaths::reset_for_tests();
  }

  bool recorder_armed() {
    std::lock_guard lock(state->recorder_mutex);
    auto r = state->recorder->stop();  // only a disarmed recorder answers "Not recording"
    return r.has_value() || r.error() != "Not recording";
  }

  // Each task's status events, in the order sent.
  std::map<uint64_t, std::vector<std::string>> statuses() {
    std::map<uint64_t, std::vector<std::string>> out;
    for (auto& e : events->named("recording-state-changed"))
      out[e.payload["task_id"].get<uint64_t>()].push_back(e.payload["status"].get<std::string>());
    return out;
  }

  std::unique_ptr<test::PulseServer> pulse;
  test::TempDir dir;
  std::unique_ptr<test::ScopedHome> home;
  std::shared_ptr<AppState> state;
  std::shared_ptr<test::EventRecorder> events;
};

TEST_F(RecordingRace, StopAndCancelDuringAStartActOnThatStart) {
  const std::vector<Scenario> scenarios = {
      {"start|stop", {Op::Stop}, true},
      {"start|cancel", {Op::Cancel}, true},
      {"start|stop+cancel", {Op::Stop, Op::Cancel}, true},
      {"start|stop+stop", {Op::Stop, Op::Stop}, true},
      {"start|cancel+cancel", {Op::Cancel, Op::Cancel}, true},
      {"start|start+stop", {Op::Start, Op::Stop}, false},
      {"start|start+cancel", {Op::Start, Op::Cancel}, false},
  };
  // From "at once" to "well after the microphone is open".
  const std::vector<std::chrono::microseconds> delays = {0us, 100us, 500us, 1ms, 3ms, 10ms, 30ms};
  int successful_starts = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& sc : scenarios) {
      for (auto delay : delays) {
        SCOPED_TRACE(std::string(sc.name) + " after " + std::to_string(delay.count()) + " us, round " +
                     std::to_string(round));
        std::vector<std::expected<void, std::string>> results(sc.after_start.size());
        std::expected<void, std::string> started;
        std::atomic<bool> start_returned = false;
        std::thread starter([&] {
          started = services::start_recording_sync(state, std::nullopt);
          start_returned = true;
        });
        while (!state->is_recording.load() && !start_returned.load()) std::this_thread::yield();
        std::vector<std::thread> others;
        for (size_t i = 0; i < sc.after_start.size(); ++i) {
          others.emplace_back([&, i] {
            std::this_thread::sleep_for(delay);
            switch (sc.after_start[i]) {
              case Op::Start: results[i] = services::start_recording_sync(state, std::nullopt); break;
              case Op::Stop: {
                auto r = services::stop_recording_sync(state);
                results[i] = r ? std::expected<void, std::string>{} : std::unexpected(r.error());
                break;
              }
              case Op::Cancel: results[i] = services::cancel_recording_sync(state); break;
            }
          });
        }
        starter.join();
        for (auto& t : others) t.join();
        ASSERT_TRUE(started) << started.error();
        ++successful_starts;
        for (size_t i = 0; i < results.size(); ++i) {
          if (sc.after_start[i] != Op::Start) {
            EXPECT_TRUE(results[i]) << results[i].error();
          } else if (results[i]) {
            ++successful_starts;
          } else {
            EXPECT_EQ(results[i].error(), "Already recording");
          }
        }
        if (sc.ends_idle) {
          EXPECT_FALSE(state->is_recording.load());
          EXPECT_FALSE(recorder_armed());
          EXPECT_FALSE(*state->streaming.lock());
        }
        // Whatever happened, the next dictation starts and stops.
        (void)services::stop_recording_sync(state);
        ASSERT_TRUE(services::wait_for_session_tasks(10s));
        EXPECT_FALSE(state->is_recording.load());
        EXPECT_FALSE(recorder_armed());
        auto again = services::start_recording_sync(state, std::nullopt);
        ASSERT_TRUE(again) << again.error();
        ++successful_starts;
        EXPECT_TRUE(state->is_recording.load());
        ASSERT_TRUE(services::stop_recording_sync(state));
        EXPECT_FALSE(recorder_armed());
        ASSERT_TRUE(services::wait_for_session_tasks(10s));
        if (HasFailure()) return;
      }
    }
  }

  // Every task announced "recording" once, before anything else of its own;
  // no status ever went out without a task.
  auto by_task = statuses();
  EXPECT_EQ(by_task.count(0), 0u);
  int announced = 0;
  for (auto& [task, seq] : by_task) {
    SCOPED_TRACE("task " + std::to_string(task) + ": " + ::testing::PrintToString(seq));
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.front(), "recording");
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "recording"), 1);
    EXPECT_EQ(seq.back(), "idle");
    ++announced;
  }
  EXPECT_EQ(announced, successful_starts);
}

}  // namespace
}  // namespace murmex
