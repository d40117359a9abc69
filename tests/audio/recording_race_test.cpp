// Start, stop and cancel arriving from several threads at once (the hotkey,
// the tray, the page) on a real sound server: whatever the interleaving, a
// stop or cancel sent after a start began acts on that start, and the state
// never locks up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "audio/pulse_server.h"
#include "support/session.h"
#include "audio/platform/audio_host.h"
#include "audio/recorder.h"
#include "commands/audio/recording.h"
#include "commands/dispatcher.h"
#include "logging/log.h"
#include "services/pill_port.h"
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

// The desktop places the pill on the main thread before the microphone opens:
// a start spends a few milliseconds there with its recording flag already set.
class MainThreadPill final : public services::PillPort {
 public:
  void position(const std::string&) override { std::this_thread::sleep_for(5ms); }
  void update_visibility() override {}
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
    services::install_pill_port(std::make_shared<MainThreadPill>());
  }

  void TearDown() override {
    if (!state) return;
    EXPECT_TRUE(services::wait_for_session_tasks(30s));
    services::install_pill_port(nullptr);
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
  log::ScopedCapture log;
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
            // A start made before a concurrent cancel is covered by it.
            EXPECT_THAT(results[i].error(),
                        ::testing::AnyOf(std::string("Already recording"), std::string(services::kStartCancelled)));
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

  // The requests sent at once found the start under way: the path that
  // hands them to the start was taken, for a stop and for a cancel.
  int stops_during_start = 0, cancels_during_start = 0;
  for (const auto& r : log.records()) {
    if (r.message != "recording_request_during_start") continue;
    for (const auto& f : r.fields) {
      if (f.name != "request") continue;
      if (f.value == "stop") ++stops_during_start;
      if (f.value == "cancel") ++cancels_during_start;
    }
  }
  EXPECT_GT(stops_during_start, 0);
  EXPECT_GT(cancels_during_start, 0);
}

// The page and the harness send commands from one thread without waiting for
// the answers: a stop or cancel sent right after a start stops that start.
TEST_F(RecordingRace, BackToBackCommandsFromOneCallerTakeEffectInOrder) {
  commands::register_recording_commands();
  using Answer = std::pair<std::string, commands::Result>;
  for (int round = 0; round < 40; ++round) {
    const std::string second = round % 2 ? "cancel_recording" : "stop_recording";
    SCOPED_TRACE("start_recording + " + second + ", round " + std::to_string(round));
    auto mutex = std::make_shared<std::mutex>();
    auto answers = std::make_shared<std::vector<Answer>>();
    auto both = std::make_shared<std::promise<void>>();
    for (const std::string& name : {std::string("start_recording"), second}) {
      commands::dispatch(state, name, commands::Json::object(), [=](commands::Result r) {
        std::lock_guard lock(*mutex);
        answers->emplace_back(name, std::move(r));
        if (answers->size() == 2) both->set_value();
      });
    }
    ASSERT_EQ(both->get_future().wait_for(20s), std::future_status::ready);
    ASSERT_EQ(answers->size(), 2u);
    EXPECT_EQ((*answers)[0].first, "start_recording") << "answered in the order sent";
    for (const auto& [name, result] : *answers) EXPECT_TRUE(result) << name << ": " << result.error();
    EXPECT_FALSE(state->is_recording.load()) << "the " << second << " acted on the start";
    EXPECT_FALSE(recorder_armed());
    ASSERT_TRUE(services::wait_for_session_tasks(10s));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace murmex
