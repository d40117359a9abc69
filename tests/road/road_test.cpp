// One dictation end to end: commands through the dispatcher, speech from
// espeak-ng through the file-fed input device, a generated SenseVoice-shaped
// model, and the text landing in a GTK entry on the X display.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "audio/audio_fixtures.h"
#include "support/session.h"
#include "audio/pulse_server.h"
#include "events/sink.h"
#include "audio/platform/file_host.h"
#include "commands/audio/recording.h"
#include "commands/dispatcher.h"
#include "commands/model.h"
#include "commands/text.h"
#include "history/store.h"
#include "stt_engine/cloud/ws_client.h"
#include "support/ws_peer.h"
#include "logging/log.h"
#include "road/x_session.h"
#include "services/finalize.h"
#include "services/pipeline.h"
#include "services/recording.h"
#include "services/retry_transcription.h"
#include "shortcut/manager.h"
#include "state/app_state.h"
#include "polish_engine/manager.h"
#include "polish_engine/platform/child_process.h"
#include "stt_engine/unified_manager.h"
#include "support/event_recorder.h"
#include "support/http_server.h"
#include "support/llama_stand_in.h"
#include "support/loopback.h"
#include "support/sensevoice_model.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

// X headers last: they define macros (None, Status, True...).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace murmex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::Json;
using commands::Result;

// Runs during static initialisation, before main, so the X session is registered by the time
// GoogleTest sets up its environments. GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const kXSession = ::testing::AddGlobalTestEnvironment(new test::XSession);

using Events = test::EventRecorder;

// Gives a test its own home folder, file-fed audio host, AppState and event recorder. Commands go
// through the dispatcher while the test thread iterates the GTK loop; the test then compares the
// history rows, the recordings folder, the recorded events and the window's entry. Several of the
// things set here are global to the process, so SetUp and TearDown have to mirror each other.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMEX_NEEDS(test::has_display(), "no X display");
    ASSERT_TRUE(test::gtk_app());
    home = std::make_unique<test::ScopedHome>(dir.path());
    // The paths are global to the process and may still hold an earlier test's folders, so they
    // are reset before they are pointed at this test's directory.
    AppPaths::reset_for_tests();
    AppPaths::init_from_app_dir(dir.path() / "data");
    AppPaths::ensure_dirs();
    host = std::make_shared<audio::FileHost>();
    // Recordings now read from devices added to this host through microphone(). Fixtures that want
    // the sound server set the default host to null again after this.
    audio::set_default_host(host);
    state = AppState::create();
    {
      // The block ends the settings lock before the state is handed to the application and the
      // commands.
      auto s = state->settings.lock();
      s->model = "sense-voice-small";
      s->stt_engine_language = "auto";
      // Window context stays off unless a test turns it on and supplies its own capture function.
      s->window_context_enabled = false;
      s->beep_on_record = false;
      s->pill_indicator_mode = "never";
    }
    test::gtk_app()->manage<AppState>(state);
    commands::register_recording_commands();
    events = Events::install();
    services::PipelineTimings t;
    t.error_idle_delay = 300ms;
    services::set_pipeline_timings(t);
    // The callback captures this, so TearDown has to clear it before the fixture is destroyed. The
    // mutex covers calls that come from a thread other than the test's.
    services::set_post_delivery_observer([this](std::string text) {
      std::lock_guard lock(observed_mutex);
      observed.push_back(std::move(text));
    });
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp was skipped or failed. Without a state there are
    // no session tasks to wait for and none of the settings below was changed.
    if (!state) return;
    // Session tasks are waited for first: they use the timings, the observer, the event sink and
    // the audio host, which the following lines take away.
    EXPECT_TRUE(test::gtk_app()->iterate_until([] { return services::running_session_tasks() == 0; }, 60s));
    services::set_pipeline_timings({});
    services::set_window_context_capture(nullptr);
    services::set_post_delivery_observer(nullptr);
    events::set_sink(nullptr);
    // The state goes before the audio host and the paths are reset, so that whatever its
    // destruction still uses is in place.
    state.reset();
    audio::set_default_host(nullptr);
    AppPaths::reset_for_tests();
  }

  void install_model() { test::install_sensevoice(AppPaths::models_dir(), true); }

  // Cloud recognition through ElevenLabs; without a URL, with no credentials.
  void use_elevenlabs(const std::optional<std::string>& url) {
    auto s = state->settings.lock();
    s->cloud_stt_enabled = true;
    s->active_cloud_stt_provider = "elevenlabs";
    if (url) {
      s->cloud_stt_configs["elevenlabs"].api_key = "key";
      s->cloud_stt_configs["elevenlabs"].base_url = *url;
    }
  }

  // The microphone plays these samples (48 kHz mono) as fast as it can.
  std::shared_ptr<audio::FileInputDevice> microphone(std::vector<float> samples) {
    audio::FileInputSpec spec;
    spec.name = "test-mic";
    spec.samples = std::move(samples);
    spec.sample_rate = 48000;
    spec.channels = 1;
    spec.speed = 0;
    return host->add_input(std::move(spec));
  }

  // Sends a command and iterates the GTK loop until the answer arrives. The promise is shared with
  // the callback because an answer may come after the 60 s are over, when this frame is gone. A
  // command that does not answer in time gives the error "no answer", so a hang shows up as a
  // failed command.
  Result call(std::string_view name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    commands::dispatch(state, name, std::move(args), [promise](Result r) { promise->set_value(std::move(r)); });
    // Blocking on the future instead would stop the GTK loop, and with it any part of the command
    // that needs the loop.
    test::gtk_app()->iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s);
    return future.wait_for(0s) == std::future_status::ready ? future.get() : std::unexpected(std::string("no answer"));
  }

  // Waits until the recording has received every sample the device plays.
  bool recorded_all(const audio::FileInputDevice& mic) {
    // Stopping earlier would cut the dictation short. The raw buffer is counted in samples and the
    // device in frames, which are the same number for a mono capture: one second at 48 kHz is
    // 48000 of both.
    return test::gtk_app()->iterate_until(
        [&] {
          // Copied out under the lock, which ends with this statement, so the lock is not held
          // during the checks. Before a capture exists the condition is simply not met yet.
          auto st = *state->streaming.lock();
          return st && st->capture && st->capture->raw->lock()->size() >= mic.total_frames();
        },
        30s);
  }

  bool until_idle() {
    // Idle means that no session task is running. It does not mean that typed text has reached the
    // entry, so tests that look at the entry go on iterating the loop until it matches.
    return test::gtk_app()->iterate_until([] { return services::running_session_tasks() == 0; }, 90s);
  }

  std::vector<TranscriptionEntry> history() {
    // The store is read under history_mutex. A query that fails gives an empty list, so tests
    // check the size before they index a row.
    std::lock_guard lock(state->history_mutex);
    auto rows = state->history->get_history({});
    return rows ? *rows : std::vector<TranscriptionEntry>{};
  }

  std::vector<fs::path> recordings() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that is missing or unreadable gives an empty list instead of
    // an exception.
    for (auto& e : fs::directory_iterator(AppPaths::recordings_dir(), ec)) out.push_back(e.path());
    return out;
  }

  // The status events and completions of the task, in order.
  std::vector<std::string> road_events(uint64_t task_id) {
    std::vector<std::string> out;
    for (auto& e : events->all()) {
      // Leaves out events that name another task. An event without a task_id stays in the list for
      // whichever task is asked about.
      if (e.payload.is_object() && e.payload.contains("task_id") && e.payload["task_id"] != Json(task_id)) continue;
      if (e.name == "recording-state-changed") out.push_back(e.payload["status"].get<std::string>());
      if (e.name == "transcription-complete") out.push_back("complete");
      if (e.name == "pill-tooltip") out.push_back("tooltip");
    }
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<test::ScopedHome> home;
  std::shared_ptr<audio::FileHost> host;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Events> events;
  std::mutex observed_mutex;
  std::vector<std::string> observed;  // texts handed to the edit observer
};

TEST_F(Road, SpokenWordsLandInTheFocusedEntry) {
  install_model();
  // The speech is made before the microphone because its samples become the device's content. An
  // empty result means that the speech tools did not deliver.
  auto speech = test::speech(dir.path(), "hello world, this is a dictation", 48000, 1);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
  auto mic = microphone(speech);
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));

  auto started = call("start_recording");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, Json(""));
  ASSERT_TRUE(recorded_all(*mic));
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->is_null());
  ASSERT_TRUE(until_idle());

  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.status, "success");
  // The generated model is recognised by its own word in the text, not by the sentence that was
  // spoken, so the test does not depend on recognition quality.
  EXPECT_NE(row.final_text.find(test::kTinyModelWord), std::string::npos) << row.final_text;
  EXPECT_EQ(row.stt_engine, "sensevoice");
  EXPECT_EQ(row.stt_model, "sense-voice-small");
  ASSERT_TRUE(row.audio_duration_ms);
  // The expected length comes from the sample count: 96000 samples at 48 kHz would be 2000 ms. A
  // difference below 300 ms either way is accepted.
  EXPECT_NEAR(static_cast<double>(*row.audio_duration_ms), speech.size() * 1000.0 / 48000, 300);
  ASSERT_TRUE(row.audio_path);
  // A successful row still holds its path, but the file is gone. After an error the file stays,
  // because a retry reads it.
  EXPECT_FALSE(fs::exists(*row.audio_path));
  EXPECT_TRUE(recordings().empty());

  // The typed text arrives through the X server and is handled by the GTK loop, possibly after the
  // session task has ended, so the loop goes on until the entry matches.
  EXPECT_TRUE(test::gtk_app()->iterate_until([&] { return window.entry_text() == row.final_text; }, 10s));
  EXPECT_EQ(window.entry_text(), row.final_text);
  // The state is new for this test, so its first recording has task id 1.
  EXPECT_EQ(road_events(1), (std::vector<std::string>{"recording", "transcribing", "complete", "idle"}));
  {
    std::lock_guard lock(observed_mutex);
    // The observer gets the same text as the history and the entry, and gets it exactly once.
    EXPECT_EQ(observed, std::vector<std::string>{row.final_text});
  }
  EXPECT_FALSE(state->is_recording);
  EXPECT_FALSE(state->is_transcribing);
}

TEST_F(Road, DigitalSilenceKeepsItsRecordingForARetry) {
  install_model();
  // One second of zero samples: a full-length recording that holds nothing to recognise.
  auto mic = microphone(std::vector<float>(48000, 0.0f));
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(recorded_all(*mic));
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(until_idle());

  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error, "Empty transcription result");
  ASSERT_TRUE(rows[0].audio_path);
  EXPECT_TRUE(fs::exists(*rows[0].audio_path));
  EXPECT_TRUE(events->named("transcription-complete").empty());
  // An empty result goes from "transcribing" straight to "idle". The failure is found in the
  // history row, while the pill gets neither an "error" status nor a tooltip.
  EXPECT_EQ(road_events(1), (std::vector<std::string>{"recording", "transcribing", "idle"}));
}

TEST_F(Road, RecognizerFailureShowsTheTooltipThenReturnsToIdle) {
  // No speech model is installed: recognition fails.
  auto speech = test::speech(dir.path(), "nothing will hear this", 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto mic = microphone(speech);
  // Declared before the dictation starts, so that it sees the log records of the whole run, among
  // them the one checked at the end.
  log::ScopedCapture cap;
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(recorded_all(*mic));
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(until_idle());

  EXPECT_EQ(road_events(1), (std::vector<std::string>{"recording", "transcribing", "error", "tooltip", "idle"}));
  // Retrying cannot help until a model is there: the pill says so.
  auto tips = events->named("pill-tooltip");
  ASSERT_EQ(tips.size(), 1u);
  // The whole payload is compared, so an added or missing field fails the test. The "reason" field
  // lets the page tell this case apart without reading the message.
  EXPECT_EQ(tips[0].payload, (Json{{"message", std::string(services::kNoModelNotice)},
                                   {"duration_ms", 4000},
                                   {"task_id", 1},
                                   {"reason", "no_model"}}));
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  ASSERT_TRUE(rows[0].error);
  // The entry says what to do first, the engine's words after.
  EXPECT_TRUE(rows[0].error->starts_with(std::string(services::kNoModelNotice) + "\n\nTechnical details: "))
      << *rows[0].error;
  EXPECT_NE(rows[0].error->find("model not found at: "), std::string::npos) << *rows[0].error;
  ASSERT_TRUE(rows[0].audio_path);
  EXPECT_TRUE(fs::exists(*rows[0].audio_path));
  EXPECT_TRUE(cap.contains("stt_finish_failed"));
}

TEST_F(Road, CancelDiscardsEverything) {
  install_model();
  auto speech = test::speech(dir.path(), "never mind", 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto mic = microphone(speech);
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));
  ASSERT_TRUE(call("start_recording"));
  // The audio is complete before the cancel, so there is a full dictation to throw away and not
  // just an opened recorder.
  ASSERT_TRUE(recorded_all(*mic));
  auto cancelled = call("cancel_recording");
  ASSERT_TRUE(cancelled) << cancelled.error();
  ASSERT_TRUE(until_idle());
  // Text typed by mistake could arrive a little after the task has ended. The extra time lets it
  // show before the entry is checked.
  test::spin(300ms);

  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(recordings().empty());
  EXPECT_EQ(window.entry_text(), "");
  // The cancelled task reports no "transcribing" and no "complete": its recording status is
  // followed directly by "idle".
  EXPECT_EQ(road_events(1), (std::vector<std::string>{"recording", "idle"}));
  EXPECT_FALSE(state->is_recording);
  EXPECT_FALSE(state->is_transcribing);
}

// A cancel acts on every start the user made before it, however late that
// start reaches the recorder: one still waiting in the ordered queue (held
// here behind another call) or one the window sent just before the cancel key
// that arrives after it. A start made after the cancel opens its recording.
TEST_F(Road, ACancelCoversStartsMadeBeforeItThatArriveAfterIt) {
  auto mic = microphone(std::vector<float>(48000 * 5, 0.1f));
  // The handler of the holding command waits on a shared future, captured by copy; setting the
  // promise lets it go.
  auto release = std::make_shared<std::promise<void>>();
  auto held = release->get_future().share();
  commands::register_ordered("test_hold_queue", {}, [held](std::shared_ptr<AppState>, commands::Args)
                                                        -> boost::asio::awaitable<Result> {
    // This blocks and does not suspend, so the ordered queue cannot move on to the start
    // dispatched after it until the test sets the promise.
    held.wait();
    co_return Json(nullptr);
  });
  auto hold_answer = std::make_shared<std::promise<Result>>();
  commands::dispatch(state, "test_hold_queue", Json::object(),
                     [hold_answer](Result r) { hold_answer->set_value(std::move(r)); });
  auto queued_answer = std::make_shared<std::promise<Result>>();
  auto queued = queued_answer->get_future();
  commands::dispatch(state, "start_recording", Json::object(),
                     [queued_answer](Result r) { queued_answer->set_value(std::move(r)); });
  // Escape, while the window's start waits its turn.
  const auto sent_before_cancel = std::chrono::steady_clock::now();
  // Puts a clear gap between the recorded time and the cancel, so that the two cannot compare as
  // equal.
  std::this_thread::sleep_for(2ms);
  // Called directly, as the hotkey path does, while the queue is held. The waiting start has not
  // run yet, so the cancel has to be remembered and applied to it later.
  ASSERT_TRUE(services::cancel_recording_from_hotkey_sync(state));
  release->set_value();
  ASSERT_TRUE(test::gtk_app()->iterate_until([&] { return queued.wait_for(0s) == std::future_status::ready; }, 30s));
  auto first = queued.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), services::kStartCancelled);

  // Sent by the page before the cancel, handed to the dispatcher after it.
  auto late_answer = std::make_shared<std::promise<Result>>();
  auto late = late_answer->get_future();
  // The last argument carries the time of sending. It is older than the cancel, so the start is
  // refused although the dispatcher gets it afterwards. Judging by the time of arrival would open
  // a recording the user had already cancelled.
  commands::dispatch(
      state, "start_recording", Json::object(), [late_answer](Result r) { late_answer->set_value(std::move(r)); },
      sent_before_cancel);
  ASSERT_TRUE(test::gtk_app()->iterate_until([&] { return late.wait_for(0s) == std::future_status::ready; }, 30s));
  auto second = late.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), services::kStartCancelled);

  EXPECT_FALSE(state->is_recording);
  // A start refused by a cancel takes no task id and sends no status. That differs from a start
  // whose recorder fails, which does use up an id.
  EXPECT_EQ(state->task_counter.load(), 0u);
  EXPECT_TRUE(events->named("recording-state-changed").empty());

  // This start carries no earlier time and is made after the cancel, so it goes through: a cancel
  // must not block later recordings.
  auto after = call("start_recording");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(state->is_recording);
  ASSERT_TRUE(call("cancel_recording"));
}

TEST_F(Road, StartStopAndStateBookkeeping) {
  auto mic = microphone(std::vector<float>(4800, 0.1f));
  // The full answer for an idle state. All four fields are present, with a null output path, and
  // the comparison covers them together.
  Json idle_state = {{"is_recording", false}, {"is_transcribing", false}, {"audio_level", 0}, {"output_path", nullptr}};
  EXPECT_EQ(call("get_recording_state"), Result(idle_state));

  // Stopping or cancelling while idle does nothing at all.
  EXPECT_TRUE(call("stop_recording"));
  EXPECT_TRUE(call("cancel_recording"));
  EXPECT_TRUE(events->all().empty());
  EXPECT_EQ(state->task_counter.load(), 0u);

  ASSERT_TRUE(call("start_recording"));
  EXPECT_EQ(state->task_counter.load(), 1u);
  // The second start is refused without touching the counter, so the running recording keeps id 1.
  auto again = call("start_recording");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Already recording");
  EXPECT_EQ(state->task_counter.load(), 1u);
  auto during = call("get_recording_state");
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["is_recording"], true);
  EXPECT_TRUE((*during)["output_path"].is_null());
  ASSERT_TRUE(call("cancel_recording"));
  ASSERT_TRUE(until_idle());
  ASSERT_TRUE(call("start_recording"));
  // The cancelled recording used up id 1 and the next one gets 2. Ids are not handed out again,
  // which keeps late events of an old task apart from the new one.
  EXPECT_EQ(state->task_counter.load(), 2u);
  ASSERT_TRUE(call("cancel_recording"));
}

TEST_F(Road, AFailedRecorderStartConsumesItsIdAndClearsTheFlags) {
  // With no default input the recorder cannot open. The id stays used, while the recording flag,
  // the start time and the session are put back, so a later start is not taken for a second one.
  host->set_default_input(std::nullopt);  // no microphone at all
  auto r = call("start_recording");
  ASSERT_FALSE(r);
  EXPECT_EQ(state->task_counter.load(), 1u);
  EXPECT_FALSE(state->is_recording);
  EXPECT_EQ(state->recording_started_at_ms.load(), 0u);
  EXPECT_FALSE(*state->session.lock());
  EXPECT_TRUE(events->named("recording-state-changed").empty());
  // Started from a hotkey, nobody reads the error: the pill shows it.
  auto tips = events->named("pill-tooltip");
  ASSERT_EQ(tips.size(), 1u);
  // The tooltip carries the used-up task id and has no "reason" field; here the message itself
  // holds the cause.
  EXPECT_EQ(tips[0].payload, (Json{{"message", "Recording could not start: No input device available"},
                                   {"duration_ms", 4000},
                                   {"task_id", 1}}));
}

TEST_F(Road, CancelHintOnlyForToggleAndDoubleTapProfiles) {
  auto mic = microphone(std::vector<float>(4800, 0.1f));
  struct Case {
    std::optional<TriggerMode> mode;
    bool hint;
  };
  const Case cases[] = {{std::nullopt, false}, {TriggerMode::Hold, false}, {TriggerMode::Toggle, true},
                        {TriggerMode::DoubleTap, true}};
  for (const auto& c : cases) {
    std::optional<ShortcutProfile> profile;
    if (c.mode) profile = ShortcutProfile{"Ctrl+Space", *c.mode, {}};
    // The recorder keeps the events of the earlier cases, so each case counts from its own
    // starting size. Toggle, for example, goes from 0 to 1 and DoubleTap from 1 to 2.
    size_t before = events->named("pill-tooltip").size();
    ASSERT_TRUE(services::start_recording_sync_internal(state, profile, false));
    auto tips = events->named("pill-tooltip");
    EXPECT_EQ(tips.size() - before, c.hint ? 1u : 0u);
    if (c.hint) {
      EXPECT_EQ(tips.back().payload, (Json{{"message", "ESC to cancel, Enter to confirm"},
                                           {"duration_ms", 3200},
                                           {"task_id", state->task_counter.load()}}));
    }
    // The recording has to be closed and its tasks finished before the next case, or the next
    // start would be refused as "Already recording".
    ASSERT_TRUE(services::cancel_recording_from_hotkey_sync(state));
    ASSERT_TRUE(until_idle());
  }
}

TEST_F(Road, PolishTemplateIsFillerWhenEitherAsks) {
  struct Case {
    bool refinement;
    std::optional<std::string> profile_template;
    bool has_profile;
    std::optional<std::string> expected;
  };
  // A profile without a template and with refinement off gives no template. Refinement alone, or a
  // template in the profile, gives "filler": the profile's "email" acts as a switch and is not
  // passed on by its name.
  const Case cases[] = {{false, std::nullopt, false, std::nullopt},
                        {false, std::nullopt, true, std::nullopt},
                        {true, std::nullopt, false, "filler"},
                        {false, "email", true, "filler"},
                        {true, "email", true, "filler"}};
  for (const auto& c : cases) {
    state->settings.lock()->refinement_enabled = c.refinement;
    std::optional<ShortcutProfile> profile;
    if (c.has_profile) profile = ShortcutProfile{"Ctrl+Space", TriggerMode::Hold, ShortcutAction{c.profile_template}};
    auto p = services::prepare_recording_start(*state, profile);
    EXPECT_EQ(p.polish_template_id, c.expected);
    // Preparing a start takes the next task id by itself, so the counter moves on with each case
    // although no recorder is opened.
    EXPECT_EQ(p.task_id, state->task_counter.load());
  }
  // No recording follows these preparations, so no recording end will clear the session they may
  // have set.
  state->clear_session();
}

// A window capture still running when the recording ends is given up; the
// dictation goes on without context.
TEST_F(Road, StoppingDuringTheWindowCaptureGoesOnWithoutContext) {
  install_model();
  state->settings.lock()->window_context_enabled = true;
  // Replaces the real capture by one that takes 10 s, far longer than the test's recording, so the
  // recording ends while the capture is still running. TearDown removes it again.
  services::set_window_context_capture([]() -> boost::asio::awaitable<std::optional<WindowContextBundle>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(10s);
    boost::system::error_code ec;
    // The wait's error goes into ec, so a cancelled timer resumes the coroutine instead of
    // throwing out of it.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return WindowContextBundle::from_ocr_result_with_confidence("late text", WindowContextSource::FocusedWindow,
                                                                   "Editor", 800, 600, std::nullopt);
  });
  auto speech = test::speech(dir.path(), "hello there", 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto mic = microphone(speech);
  log::ScopedCapture cap;
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(recorded_all(*mic));
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(until_idle());
  // The two log messages tell giving up at the end of the recording apart from running into the
  // capture's own time limit. The first has to appear and the second must not.
  EXPECT_TRUE(cap.contains("window_context_capture_canceled-recording_ended"));
  EXPECT_FALSE(cap.contains("window_context_capture_timeout"));
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "success");
}

// Cloud recognition is switched on but cannot be reached: the dictation
// fails at once, the recording ends instead of capturing on, and the pill
// returns to idle.
// Polishes with the filler template through the local stand-in server.
std::unique_ptr<test::StandInScript> use_local_stand_in(AppState& state, const fs::path& dir) {
  auto script = std::make_unique<test::StandInScript>(dir);
  // The model file is given a size of 460 MiB, since 460 << 20 is 482,344,960 bytes.
  test::install_model_file(AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf", 460ull << 20);
  LocalPolishRuntimeSettings runtime;
  runtime.base_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1";
  runtime.server_command = test::stand_in_path();
  runtime.ready_timeout_secs = 10;
  // EXPECT is used because ASSERT returns without a value and works just in functions that return
  // void.
  EXPECT_TRUE(state.polish_manager->configure_local_runtime(runtime));
  // Taken after the manager has been configured, so the lock is not held during that call. The
  // settings get the same runtime as the manager, so both point at one server.
  auto s = state.settings.lock();
  s->refinement_enabled = true;
  s->polish_model = "qwen3.5-0.8b";
  s->local_polish_runtime = runtime;
  return script;
}

// Riff dictations polished by the local stand-in server.
class PolishedRoad : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    // A skip or a fatal failure in Road::SetUp returns from that function alone and control comes
    // back here, possibly without a state to configure.
    if (state) script = use_local_stand_in(*state, dir.path());
  }
  void TearDown() override {
    // The server is stopped first because Road::TearDown releases the state through which the
    // manager is reached.
    if (state) state->polish_manager->stop_local_runtime();
    Road::TearDown();
  }

  // Dictates into a focused entry; returns the entry's text once idle.
  std::string dictate(test::TestWindow& window) {
    // The text is read once the session is idle and may not have arrived in full by then. Callers
    // that compare it iterate the loop until the entry matches.
    install_model();
    auto mic = microphone(test::speech(dir.path(), "hello world", 48000, 1));
    EXPECT_TRUE(window.focus(window.entry()));
    EXPECT_TRUE(call("start_recording"));
    EXPECT_TRUE(recorded_all(*mic));
    EXPECT_TRUE(call("stop_recording"));
    EXPECT_TRUE(until_idle());
    return window.entry_text();
  }
  std::unique_ptr<test::StandInScript> script;
};

TEST_F(PolishedRoad, TheFillerTemplateTypesThePolishedText) {
  script->set({{"answer", "Hello, world."}});
  test::TestWindow window;
  dictate(window);
  // The answer ends in a full stop, but the delivered text does not: "Hello, world." becomes
  // "Hello, world", in the entry and in the history alike.
  EXPECT_TRUE(test::gtk_app()->iterate_until([&] { return window.entry_text() == "Hello, world"; }, 10s))
      << window.entry_text();
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].final_text, "Hello, world");
  EXPECT_TRUE(rows[0].polish_applied);
  EXPECT_TRUE(rows[0].polish_duration_ms);
  auto statuses = road_events(1);
  std::erase(statuses, "tooltip");  // the streamed previews
  EXPECT_EQ(statuses, (std::vector<std::string>{"recording", "transcribing", "polishing", "complete", "idle"}));
}

// A polish answer is outside text: a carriage return in it must not press
// Enter in a terminal. dash has no bracketed paste, so a line break it gets,
// typed or pasted, runs the line: the terminal gets the answer on one line.
// The history keeps the answer as the dictation made it.
TEST_F(PolishedRoad, ACarriageReturnInTheAnswerRunsNothingInATerminal) {
  MURMEX_NEEDS(std::system("command -v xterm >/dev/null 2>&1 && command -v dash >/dev/null 2>&1") == 0,
               "xterm or dash is not installed");
  const fs::path ran = dir.path() / "ran";
  const fs::path shown = dir.path() / "shown";
  // The answer mixes a carriage return between two words with an escape and a bell character at
  // the end, so one dictation covers both line breaks and other control characters.
  script->set({{"answer", "touch " + ran.string() + "\rmore\x1b\x07"}});
  // ENV is unset because an interactive dash reads the file it names, and PS1 is fixed to a plain
  // prompt, so the user's own shell set-up does not affect the test.
  auto terminal = platform::ChildProcess::spawn(
      "xterm", {"-geometry", "80x10", "-e", "env", "-u", "ENV", "PS1=$ ", "dash", "-i"});
  ASSERT_TRUE(terminal) << terminal.error();
  const std::string pid = std::to_string(terminal->pid());
  // With --sync the search waits until the window is visible. It may print several ids, one on
  // each line; the first is activated below, so that typed keys go to the terminal.
  const std::string window = test::run_program({"xdotool", "search", "--sync", "--onlyvisible", "--pid", pid}).out;
  ASSERT_FALSE(window.empty()) << "the terminal did not show a window";
  test::run_program({"xdotool", "windowactivate", "--sync", window.substr(0, window.find('\n'))});
  // The line begins as an echo, so what the dictation adds shows in a file
  // once the line is run.
  test::run_program({"xdotool", "type", "echo "});

  install_model();
  auto mic = microphone(test::speech(dir.path(), "hello world", 48000, 1));
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(recorded_all(*mic));
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(until_idle());
  // Time for a shell to run a line it was given.
  test::gtk_app()->iterate_until([&] { return fs::exists(ran); }, 2s);
  EXPECT_FALSE(fs::exists(ran)) << "the shell ran the answer's first line";
  // The test itself completes the line with a redirection and then presses Return, so what the
  // dictation left on the line ends up in a file.
  test::run_program({"xdotool", "type", " > " + shown.string()});
  test::run_program({"xdotool", "key", "Return"});
  // The line becomes echo, then touch, the path and more, then the redirection. The carriage
  // return has turned into one space, the escape and the bell are gone, and echo adds the final
  // line break.
  const std::string want = "touch " + ran.string() + " more\n";
  test::gtk_app()->iterate_until([&] { return fs::exists(shown) && test::read_file(shown) == want; }, 10s);
  EXPECT_EQ(fs::exists(shown) ? test::read_file(shown) : "<no line ran>", want) << "the answer did not reach the shell";
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  // The history keeps the break as a line feed where the terminal got a space. The other control
  // characters are removed here too.
  EXPECT_EQ(rows[0].final_text, "touch " + ran.string() + "\nmore");
  EXPECT_TRUE(rows[0].polish_applied);
}

TEST_F(PolishedRoad, DirectTypingTypesTheStreamedAnswerExactlyOnce) {
  // The four pieces joined give exactly the answer, and the delay between them makes the text
  // arrive in steps. Typing each piece as it comes and then the whole answer again would double
  // the text, which the exact comparison below would show.
  script->set({{"answer", "Hello there, world. How are you."},
               {"pieces", {"Hello there", ", world.", " How are", " you."}},
               {"piece_delay_ms", 30}});
  state->settings.lock()->polish_stream_direct_typing_enabled = true;
  test::TestWindow window;
  dictate(window);
  EXPECT_TRUE(test::gtk_app()->iterate_until(
      [&] { return window.entry_text() == "Hello there, world. How are you"; }, 10s))
      << window.entry_text();
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].final_text, "Hello there, world. How are you");
}

// What the page asks to type is typed without its control characters.
TEST_F(Road, InsertTextTypesNoControlCharacters) {
  commands::register_text_commands();
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));
  // The literal is split after \x07 and \x7f because the b and the d that follow are hex digits
  // and would be read as part of the escape. Bell, escape, delete, U+0085 and \x01 are dropped,
  // while the printable rest of the escape sequence stays, which gives "ab[1mcde".
  ASSERT_TRUE(call("insert_text", {{"text", "a\x07" "b\x1b[1mc\x7f" "d\u0085e\x01"}}));
  EXPECT_TRUE(test::gtk_app()->iterate_until([&] { return window.entry_text() == "ab[1mcde"; }, 10s))
      << window.entry_text();
}

// Cloud recognition against the local peer of a provider: the audio streams,
// partial texts reach the pill, the final text is typed into the entry and
// recorded with the cloud source.
class CloudRoad : public Road {
 protected:
  void dictate_through(const std::string& id, test::PeerProtocol protocol) {
    // Lets the client accept the local peer's certificate. The setting is global to the process,
    // so it is taken back once the dictation is idle.
    cloud::set_extra_ca_file(test::WsPeer::ca_file());
    auto speech = test::speech(dir.path(), "hello world, this is a dictation", 48000, 1);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
    test::PeerScript script;
    script.protocol = protocol;
    script.partial_every = 1;
    script.final_text = "Cloud words arrive.";
    test::WsPeer peer(script, true);
    {
      // The provider's id serves both as the active provider and as the key of its configuration.
      // The lock ends with the block, before the recording reads the settings.
      auto s = state->settings.lock();
      s->cloud_stt_enabled = true;
      s->active_cloud_stt_provider = id;
      auto& config = s->cloud_stt_configs[id];
      config.app_id = "app";
      config.api_key = "key";
      config.base_url = peer.url("/stream");
    }
    auto mic = microphone(speech);
    test::TestWindow window;
    ASSERT_TRUE(window.focus(window.entry()));
    ASSERT_TRUE(call("start_recording"));
    ASSERT_TRUE(recorded_all(*mic));
    ASSERT_TRUE(call("stop_recording"));
    ASSERT_TRUE(until_idle());
    cloud::set_extra_ca_file(std::nullopt);

    auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.status, "success") << row.error.value_or("");
    // Searched for without the closing full stop, so the check does not depend on whether delivery
    // keeps it.
    EXPECT_NE(row.final_text.find("Cloud words arrive"), std::string::npos) << row.final_text;
    // A cloud row names its engine by the provider's id with a prefix, for example
    // "cloud-elevenlabs".
    EXPECT_EQ(row.stt_engine, "cloud-" + id);
    EXPECT_TRUE(row.is_cloud);
    EXPECT_GT(peer.record().audio_messages, 0);
    EXPECT_TRUE(test::gtk_app()->iterate_until([&] { return window.entry_text() == row.final_text; }, 10s));
    bool partial = false;
    // One partial event with the peer's "hello" is enough. How many partial events arrive is left
    // open.
    for (auto& e : events->named("transcription-partial"))
      if (e.payload.value("text", "") == "hello") partial = true;
    EXPECT_TRUE(partial) << "the pill receives the partial text";
  }
};

TEST_F(CloudRoad, Volcengine) { dictate_through("volcengine-streaming", test::PeerProtocol::Volcengine); }
TEST_F(CloudRoad, Aliyun) { dictate_through("aliyun-stream", test::PeerProtocol::Aliyun); }
TEST_F(CloudRoad, ElevenLabs) { dictate_through("elevenlabs", test::PeerProtocol::ElevenLabs); }

// A provider that accepts the connection and then never answers: the
// dictation fails within its limits, the recording is kept for a retry.
TEST_F(CloudRoad, StalledProviderFailsInTimeAndKeepsTheRecording) {
  test::PeerScript script;
  script.protocol = test::PeerProtocol::ElevenLabs;
  script.stall_after_handshake = true;
  test::WsPeer peer(script, false);
  use_elevenlabs(peer.url("/stream"));
  // A constant level of 0.1 instead of zeros, so the recording is not digital silence and the
  // failure comes from the provider.
  auto mic = microphone(std::vector<float>(48000, 0.1f));
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(recorded_all(*mic));
  // The limit is measured from the stop, so the time spent playing and recording the audio does
  // not count towards it.
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(until_idle());
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 25s);
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error.value_or(""), "Timeout waiting for final result");
  ASSERT_TRUE(rows[0].audio_path);
  EXPECT_TRUE(fs::exists(*rows[0].audio_path));
  auto tips = events->named("pill-tooltip");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].payload.value("reason", ""), "cloud_timeout");
  EXPECT_EQ(tips[0].payload.value("message", ""), std::string(services::kCloudTimeoutNotice));
}

// A provider that never answers the handshake: the stop shows at once, long
// before the connection's limit; the failure goes out by its reason, for the
// page to word in the user's language, and the recording is kept.
TEST_F(CloudRoad, AStopWhileConnectingShowsAtOnceAndKeepsTheRecording) {
  test::LoopbackListener silent;  // the system accepts connections; nobody answers them
  use_elevenlabs("ws://127.0.0.1:" + std::to_string(silent.port()) + "/stream");
  auto mic = microphone(std::vector<float>(48000, 0.1f));
  ASSERT_TRUE(call("start_recording"));
  // Read while the recording is open, so it is the id of this dictation; the events below are
  // filtered by it.
  const uint64_t task = state->task_counter.load();
  ASSERT_TRUE(recorded_all(*mic));
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("stop_recording"));
  // The first event is "recording", so a second one means that the pill has moved on from it.
  auto left_recording = [&] { return road_events(task).size() >= 2; };
  ASSERT_TRUE(test::gtk_app()->iterate_until(left_recording, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s) << "the pill showed the recording until the connection failed";
  EXPECT_EQ(road_events(task), (std::vector<std::string>{"recording", "transcribing"}));
  // The connection is still being tried at this point, so the dictation has to count as
  // transcribing for a cancel to reach it.
  EXPECT_TRUE(state->is_transcribing.load()) << "Escape can still cancel the dictation";
  ASSERT_TRUE(until_idle());
  // The same notice goes out twice, once before the "error" status and once after it. The loop
  // below requires both to carry the same payload.
  EXPECT_EQ(road_events(task), (std::vector<std::string>{"recording", "transcribing", "tooltip", "error", "tooltip", "idle"}));
  for (auto& e : events->named("pill-tooltip"))
    EXPECT_EQ(e.payload, (Json{{"message", std::string(services::kCloudConnectTimeoutNotice)},
                               {"duration_ms", 4000},
                               {"task_id", task},
                               {"reason", "cloud_connect_timeout"}}));
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_TRUE(rows[0].error.value_or("").ends_with("connection timed out")) << rows[0].error.value_or("");
  ASSERT_TRUE(rows[0].audio_path);
  EXPECT_TRUE(fs::exists(*rows[0].audio_path));
  EXPECT_FALSE(state->is_transcribing.load());
}

// Each provider that refuses the key (401) or the access (403) when the
// connection opens: the pill gets the refusal by its reason, for the page to
// word with what to do in the user's language; the history keeps the
// provider's own words and the recording.
TEST_F(CloudRoad, ARefusedKeyIsNamedByItsReasonForEveryProvider) {
  // The notice is the exact text for the pill, and the error is the beginning of the text in the
  // history row. Two refusals by different providers can share a notice but differ in the error.
  struct Case {
    const char* id;
    test::PeerProtocol protocol;
    int status;
    const char* reason;
    std::string_view notice, error;
  };
  const Case cases[] = {
      {"volcengine-streaming", test::PeerProtocol::Volcengine, 401, "cloud_unauthorized",
       services::kCloudUnauthorizedNotice, "Volcengine STT unauthorized (401)."},
      {"volcengine-streaming", test::PeerProtocol::Volcengine, 403, "cloud_forbidden", services::kCloudForbiddenNotice,
       "Volcengine STT authentication failed (403 Forbidden)."},
      {"aliyun-stream", test::PeerProtocol::Aliyun, 401, "cloud_unauthorized", services::kCloudUnauthorizedNotice,
       "Aliyun Realtime API authentication failed (401 Unauthorized)."},
      {"aliyun-stream", test::PeerProtocol::Aliyun, 403, "cloud_forbidden", services::kCloudForbiddenNotice,
       "Aliyun Realtime API access forbidden (403)."},
      {"elevenlabs", test::PeerProtocol::ElevenLabs, 401, "cloud_unauthorized", services::kCloudUnauthorizedNotice,
       "Eleven Labs API authentication failed (401 Unauthorized)."},
      {"elevenlabs", test::PeerProtocol::ElevenLabs, 403, "cloud_forbidden", services::kCloudForbiddenNotice,
       "Eleven Labs API access forbidden (403)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.status));
    // Each case has its own peer with its own refusal, and the address of that peer goes into the
    // provider's configuration.
    test::PeerScript script;
    script.protocol = c.protocol;
    script.reject_status = c.status;
    test::WsPeer peer(script, false);
    {
      auto s = state->settings.lock();
      s->cloud_stt_enabled = true;
      s->active_cloud_stt_provider = c.id;
      auto& config = s->cloud_stt_configs[c.id];
      config.app_id = "app";
      config.api_key = "key";
      config.base_url = peer.url("/stream");
    }
    // A fresh microphone each time: a played one stays at its end.
    audio::FileInputSpec spec;
    // Provider and status make the name unique, as in "mic aliyun-stream 403", so the default
    // input can be switched to exactly this device.
    spec.name = std::string("mic ") + c.id + " " + std::to_string(c.status);
    spec.samples = std::vector<float>(48000, 0.1f);
    spec.speed = 0;
    // The spec is passed as a copy because its name is still needed on the next line.
    auto mic = host->add_input(spec);
    host->set_default_input(spec.name);
    ASSERT_TRUE(call("start_recording"));
    const uint64_t task = state->task_counter.load();
    ASSERT_TRUE(recorded_all(*mic));
    ASSERT_TRUE(call("stop_recording"));
    ASSERT_TRUE(until_idle());
    int tips = 0;
    for (auto& e : events->named("pill-tooltip")) {
      // Tooltips of the earlier cases are still in the recorder and are skipped by their id. An
      // event without an id reads as 0, which matches no task here.
      if (e.payload.value("task_id", uint64_t{0}) != task) continue;
      ++tips;
      EXPECT_EQ(e.payload.value("reason", ""), c.reason);
      EXPECT_EQ(e.payload.value("message", ""), std::string(c.notice));
    }
    // The number of tooltips is left open, but with none at all the checks in the loop would have
    // passed without running.
    EXPECT_GT(tips, 0);
    auto rows = history();
    ASSERT_FALSE(rows.empty());
    // One row is added for each case and the first is taken as the newest. In the second case it
    // already has to hold the 403 text and not the 401 before it.
    EXPECT_EQ(rows[0].status, "error");
    EXPECT_TRUE(rows[0].error.value_or("").starts_with(c.error)) << rows[0].error.value_or("");
    EXPECT_TRUE(rows[0].audio_path && fs::exists(*rows[0].audio_path));
  }
}

}  // namespace
}  // namespace murmex

namespace murmex {
namespace {

// Adds the retry command to Road. The usual course is to let a dictation fail, install a model if
// the test needs one, and send the failed row's id to retry_transcription.
class Retry : public Road {
 protected:
  // Works like call(), with a shared promise and the GTK loop iterated, but waits up to 90 s
  // because recognition and polishing run before the answer comes.
  Result retry(const std::string& id) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    commands::dispatch(state, "retry_transcription", Json{{"id", id}},
                       [promise](Result r) { promise->set_value(std::move(r)); });
    test::gtk_app()->iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 90s);
    return future.wait_for(0s) == std::future_status::ready ? future.get() : std::unexpected(std::string("no answer"));
  }
  std::vector<std::string> retry_events() {
    std::vector<std::string> out;
    for (auto& e : events->all()) {
      // Statuses and result events are put into one list so that their order can be checked. A
      // successful retry gives "complete" from the result event and "completed" from the status; a
      // failed one gives "error-event" and then "error".
      if (e.name == "retry-state-changed") out.push_back(e.payload["status"].get<std::string>());
      if (e.name == "retry-complete") out.push_back("complete");
      if (e.name == "retry-error") out.push_back("error-event");
    }
    return out;
  }
  // A dictation that failed for want of a model, with speech in its recording.
  TranscriptionEntry failed_dictation() {
    // Relies on no model being installed yet. Callers install one afterwards, so the retry
    // succeeds where the dictation failed.
    auto speech = test::speech(dir.path(), "hello again", 48000, 1);
    EXPECT_FALSE(speech.empty());
    auto mic = microphone(speech);
    EXPECT_TRUE(call("start_recording"));
    EXPECT_TRUE(recorded_all(*mic));
    EXPECT_TRUE(call("stop_recording"));
    EXPECT_TRUE(until_idle());
    auto rows = history();
    EXPECT_EQ(rows.size(), 1u);
    // With no row, an empty entry is returned, so that the caller's own checks fail instead of an
    // index running past the end.
    return rows.empty() ? TranscriptionEntry{} : rows[0];
  }
};

TEST_F(Retry, ARetryIsPolishedToo) {
  auto failed = failed_dictation();
  ASSERT_EQ(failed.status, "error");
  install_model();
  auto script = use_local_stand_in(*state, dir.path());
  script->set({{"answer", "Hello again."}});
  auto text = retry(failed.id);
  // Stopped before the assertions, since a failing one leaves the test and this fixture's TearDown
  // does not stop the server.
  state->polish_manager->stop_local_runtime();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, Json("Hello again"));
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].final_text, "Hello again");
  EXPECT_TRUE(rows[0].polish_applied);
  EXPECT_EQ(retry_events(), (std::vector<std::string>{"transcribing", "polishing", "complete", "completed"}));
}

TEST_F(Retry, AFailedDictationIsRecognizedAgainAndDelivered) {
  auto failed = failed_dictation();
  ASSERT_EQ(failed.status, "error");
  ASSERT_TRUE(failed.audio_path && fs::exists(*failed.audio_path));
  install_model();
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));

  auto text = retry(failed.id);
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(until_idle());
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_FALSE(rows[0].error);
  // The command's answer is the delivered text itself, the same as in the history and, further
  // down, in the entry.
  EXPECT_EQ(Json(rows[0].final_text), *text);
  EXPECT_FALSE(rows[0].is_cloud);
  EXPECT_TRUE(rows[0].stt_duration_ms);
  EXPECT_FALSE(rows[0].polish_duration_ms);
  // The retry rewrites text, status and timings, but the length of the recording stays that of the
  // original dictation.
  EXPECT_EQ(rows[0].audio_duration_ms, failed.audio_duration_ms);
  // Once the retry has succeeded the recording is no longer needed and is deleted, as after a
  // successful dictation.
  EXPECT_FALSE(fs::exists(*failed.audio_path));
  EXPECT_EQ(retry_events(), (std::vector<std::string>{"transcribing", "complete", "completed"}));
  EXPECT_TRUE(test::gtk_app()->iterate_until([&] { return Json(window.entry_text()) == *text; }, 10s));
  EXPECT_EQ(state->task_counter.load(), 2u);  // the dictation, then the retry

  // The row is now a success, so a second retry is refused. Otherwise it would look for a
  // recording that has just been deleted.
  auto again = retry(failed.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Entry is not in error state");
  auto missing = retry("no-such-entry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Entry not found");
}

TEST_F(Retry, ARowNamingAFileOutsideTheRecordingsFolderIsNeitherReadNorDeleted) {
  auto failed = failed_dictation();
  ASSERT_TRUE(failed.audio_path && fs::exists(*failed.audio_path));
  // Real speech outside the folder: read, it would be recognized.
  const fs::path outside = dir.path() / "my-own-file.wav";
  fs::copy_file(*failed.audio_path, outside);
  const fs::path link = AppPaths::recordings_dir() / "leads-out.wav";
  // The link lies inside the recordings folder but points out of it, so looking at the folder of
  // the path alone would accept it.
  fs::create_symlink(outside, link);
  install_model();
  // Begins with the recordings folder and then leaves it through "..", so comparing the beginning
  // of the path would accept it. The path has to be resolved before it is judged.
  const fs::path climbs_out = AppPaths::recordings_dir() / fs::relative(outside, AppPaths::recordings_dir());
  const std::vector<std::string> paths = {outside.string(), link.string(), climbs_out.string()};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::string id;
    {
      // The row is put straight into the store, since a dictation writes paths of its own
      // choosing. The lock ends with the block and is not held while retry() runs the command.
      std::lock_guard lock(state->history_mutex);
      auto inserted = state->history->insert(NewTranscriptionEntry{
          .stt_engine = "sensevoice", .audio_path = path, .status = "error", .error = "crafted"});
      ASSERT_TRUE(inserted) << inserted.error();
      id = *inserted;
    }
    auto r = retry(id);
    ASSERT_FALSE(r);
    // The answer is the one for a missing file, so it does not reveal that something exists at
    // that path.
    EXPECT_EQ(r.error(), "Audio file not found: " + path);
    std::lock_guard lock(state->history_mutex);
    auto row = state->history->get_entry(id);
    ASSERT_TRUE(row && *row);
    // The refusal leaves the row as it was inserted, with the old error text still in place.
    EXPECT_EQ((*row)->status, "error");
    EXPECT_EQ((*row)->error, "crafted");
  }
  // The path is rejected before the retry announces itself, so the page sees neither
  // "transcribing" nor an error event.
  EXPECT_TRUE(retry_events().empty());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(Retry, SilenceStaysAFailureAndKeepsItsRecording) {
  install_model();
  auto mic = microphone(std::vector<float>(48000, 0.0f));
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(recorded_all(*mic));
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(until_idle());
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);

  auto r = retry(rows[0].id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Retry produced empty transcription");
  rows = history();
  EXPECT_EQ(rows[0].status, "error");
  // The retry's own message replaces the "Empty transcription result" of the dictation, and the
  // recording stays for another try.
  EXPECT_EQ(rows[0].error, "Retry produced empty transcription");
  EXPECT_TRUE(fs::exists(*rows[0].audio_path));
  EXPECT_EQ(retry_events(), (std::vector<std::string>{"transcribing", "error-event", "error"}));
}

TEST_F(Retry, RefusedWhileRecording) {
  auto mic = microphone(std::vector<float>(4800, 0.1f));
  ASSERT_TRUE(call("start_recording"));
  // No row has this id, so the answer also shows the order of the checks: the busy state is tested
  // before the entry is looked up, or the error would be "Entry not found".
  auto r = retry("any");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot retry while a recording or transcription is in progress");
  ASSERT_TRUE(call("cancel_recording"));
}

}  // namespace
}  // namespace murmex

namespace murmex {
namespace {

// Writes 16-bit PCM frames (interleaved).
void write_wav(const fs::path& p, const std::vector<int16_t>& pcm, int rate, int channels) {
  // Zeroed first, as libsndfile reads the other fields of the structure too.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(f);
  // The count is in samples over both channels, not in frames: one second of 48 kHz stereo is
  // 96000.
  sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  // Closing finishes the header and flushes the data, so the file must not be read before this.
  sf_close(f);
}

TEST(RetryAudio, ConvertsRecordingsTo16kMono) {
  test::TempDir dir;
  // 48 kHz stereo, 1 s: left 1000, right 3000 -> every sample is their mean.
  std::vector<int16_t> stereo;
  for (int i = 0; i < 48000; ++i) stereo.insert(stereo.end(), {1000, 3000});
  write_wav(dir / "stereo.wav", stereo, 48000, 2);
  auto s = services::load_retry_audio_samples_f32((dir / "stereo.wav").string());
  ASSERT_TRUE(s) << s.error();
  // Going from 48 kHz to 16 kHz leaves one sample in three, so 48000 frames become 16000 samples.
  ASSERT_EQ(s->size(), 16000u);
  // The mean of 1000 and 3000 is 2000, and dividing by 32768 scales it to about 0.061. The first
  // and the last sample are both checked, so the ends of the conversion are covered.
  EXPECT_FLOAT_EQ((*s)[0], 2000.0f / 32768.0f);
  EXPECT_FLOAT_EQ(s->back(), 2000.0f / 32768.0f);

  // 8 kHz mono, 1 s: each input sample twice.
  std::vector<int16_t> mono(8000);
  for (int i = 0; i < 8000; ++i) mono[i] = static_cast<int16_t>(i);
  write_wav(dir / "mono.wav", mono, 8000, 1);
  auto m = services::load_retry_audio_samples_f32((dir / "mono.wav").string());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 16000u);
  // Each input value equals its index, and at double the rate outputs 6 and 7 both come from input
  // 3. Interpolation between neighbours would make them differ.
  EXPECT_EQ((*m)[6], (*m)[7]);
  EXPECT_FLOAT_EQ((*m)[7], 3.0f / 32768.0f);

  // A valid file with a header and no frames. It gets its own error, apart from a file that cannot
  // be opened.
  write_wav(dir / "empty.wav", {}, 16000, 1);
  auto e = services::load_retry_audio_samples_f32((dir / "empty.wav").string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Audio file is empty");
  auto missing = services::load_retry_audio_samples_f32((dir / "missing.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open audio file: "));
}

TEST_F(Road, AModelDownloadedFromAFreshStartDictatesIntoTheEntry) {
  // The model host is a loopback server holding the model's files.
  test::HttpServer server;
  // The loopback server answers under the same path as the public model host, so the download code
  // builds its addresses as usual and just the host part changes.
  const std::string repo = "/csukuangfj/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17/resolve/main/";
  for (const char* name : {"model.int8.onnx", "tokens.txt"})
    server.serve_file(repo + name, (test::full_size_sensevoice_dir() / name).string());
  server.serve("/onnx-community/silero-vad/resolve/main/onnx/model.onnx", "vad");
  ::setenv("MURMEX_MODEL_HOST", server.base().c_str(), 1);
  ::setenv("MURMEX_MODEL_MIRROR", server.base().c_str(), 1);
  commands::register_model_commands();
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  commands::dispatch(state, "download_model", Json{{"modelName", "sense-voice-small"}},
                     [promise](Result r) { promise->set_value(std::move(r)); });
  test::gtk_app()->iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s);
  ::unsetenv("MURMEX_MODEL_HOST");
  ::unsetenv("MURMEX_MODEL_MIRROR");
  // Both variables are unset by now, so an assertion that leaves the test here cannot pass them on
  // to later tests in the process.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto downloaded = future.get();
  ASSERT_TRUE(downloaded) << downloaded.error();
  // The manager created before the download has to see the new files, since the dictation below
  // uses the same state without a restart.
  EXPECT_TRUE(state->engine_manager->is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));

  auto mic = microphone(test::speech(dir.path(), "hello there", 48000, 1));
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));
  ASSERT_TRUE(call("start_recording"));
  ASSERT_TRUE(recorded_all(*mic));
  ASSERT_TRUE(call("stop_recording"));
  ASSERT_TRUE(until_idle());
  EXPECT_TRUE(test::gtk_app()->iterate_until(
      [&] { return window.entry_text().find(test::kTinyModelWord) != std::string::npos; }, 10s))
      << window.entry_text();
}

// Cloud recognition that cannot start: the reason shows in the pill at
// once, the capture goes on until the user stops, and the whole recording is
// kept with a failed entry that a local retry turns into text.
class CloudFailure : public Retry {
 protected:
  // `kept` is what the history entry's error holds: the shown text unless the
  // pill words the failure for the user.
  void fails_then_retries_locally(const std::string& reason, std::string kept = {}) {
    // With a single argument, the pill and the history are expected to hold the same text.
    if (kept.empty()) kept = reason;
    auto speech = test::speech(dir.path(), "hello world, this is a dictation", 48000, 1);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
    audio::FileInputSpec spec;
    spec.name = "test-mic";
    spec.samples = speech;
    spec.sample_rate = 48000;
    spec.channels = 1;
    spec.speed = 1;  // in real time: most of it is heard after the failure
    auto mic = host->add_input(std::move(spec));
    ASSERT_TRUE(call("start_recording"));
    // Waits for the failure to be shown while the microphone is still playing in real time, so the
    // next check really looks at a recording that outlives the failure.
    ASSERT_TRUE(test::gtk_app()->iterate_until([&] { return !events->named("pill-tooltip").empty(); }, 30s));
    EXPECT_TRUE(state->is_recording.load()) << "the capture goes on after the failure";
    ASSERT_TRUE(recorded_all(*mic));
    ASSERT_TRUE(call("stop_recording"));
    ASSERT_TRUE(until_idle());

    // The pill goes on showing the recording with the reason, and says it
    // again when the dictation ends.
    EXPECT_EQ(road_events(1), (std::vector<std::string>{"recording", "tooltip", "error", "tooltip", "idle"}));
    const std::string shown = events->named("pill-tooltip")[0].payload["message"].get<std::string>();
    EXPECT_EQ(shown, reason);
    EXPECT_NE(shown, "Transcription failed. Please try again.") << "the pill names the reason";
    auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "error");
    EXPECT_NE(rows[0].error.value_or("").find(kept), std::string::npos) << rows[0].error.value_or("");
    EXPECT_EQ(rows[0].stt_engine, "cloud-elevenlabs");
    ASSERT_TRUE(rows[0].audio_duration_ms);
    // The full length shows that the audio heard after the failure was kept too, and not just the
    // part before it.
    EXPECT_NEAR(static_cast<double>(*rows[0].audio_duration_ms), speech.size() * 1000.0 / 48000, 300);
    ASSERT_TRUE(rows[0].audio_path);
    EXPECT_TRUE(fs::exists(*rows[0].audio_path));

    // Installed just now, so the recognition that failed first can have been the cloud's alone and
    // the retry has a local model to use.
    install_model();
    auto text = retry(rows[0].id);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(until_idle());
    rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "success");
    // The row was written by a cloud engine, and the local retry has to change that mark as well.
    EXPECT_FALSE(rows[0].is_cloud);
    EXPECT_NE(rows[0].final_text.find(test::kTinyModelWord), std::string::npos) << rows[0].final_text;
  }
};

TEST_F(CloudFailure, EmptyCredentials) {
  use_elevenlabs(std::nullopt);
  fails_then_retries_locally("Eleven Labs API key is empty. Please configure your API key in Settings > Cloud STT.");
}

TEST_F(CloudFailure, ProviderRefusesTheConnection) {
  test::PeerScript script;
  script.protocol = test::PeerProtocol::ElevenLabs;
  script.reject_status = 401;
  test::WsPeer peer(script, false);
  use_elevenlabs(peer.url("/stream"));
  // The pill says what to do; the history keeps the connection's own text.
  fails_then_retries_locally(std::string(services::kCloudUnauthorizedNotice),
                             "Eleven Labs API authentication failed (401 Unauthorized).");
}

// The dictate hotkey on the X display driving the whole road: the keyboard
// runner, the owner thread, the recorder, the recognizer, the typing and the
// history.
class HotkeyRoad : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    // A skip or a fatal failure in Road::SetUp ends that function alone, so the rest has to be
    // held back here.
    if (IsSkipped() || HasFatalFailure()) return;
    manager = shortcut::ShortcutManager::create();
    ASSERT_TRUE(manager->start({state, services::make_recording_control(state)}));
    shortcut::install_shortcut_manager(manager);
    ASSERT_TRUE(manager->register_profile("dictate", state->settings.lock()->shortcut_profiles.dictate));
    // Registering a profile returns before the X grabs are in place. The version of the owner's
    // snapshot is read on its own thread and then looked for in the log, so a record about an
    // older snapshot does not count. Keys pressed sooner could go past the grab.
    uint64_t version = 0;
    manager->run_on_owner([&](shortcut::OwnerCore& core) { version = core.snapshot()->version(); });
    const std::string applied = std::to_string(version);
    ASSERT_TRUE(test::gtk_app()->iterate_until(
        [&] {
          for (const auto& r : cap.records())
            if (r.message == "shortcut_key_grabs_applied")
              for (const auto& f : r.fields)
                if (f.name == "snapshot_version" && f.value == applied) return true;
          return false;
        },
        15s))
        << "the keyboard runner did not take the hotkey";
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& r : cap.records())
        if (r.message.find("shortcut") != std::string::npos || r.message.find("recording") != std::string::npos)
          std::printf("log: %s\n", log::format_line(r).c_str());
    }
    // A test that failed half-way may have left a recording open, and Road::TearDown would then
    // wait for its tasks.
    if (state) (void)services::cancel_recording_sync(state);
    // The installed pointer is cleared before the fixture lets go of its own reference, and both
    // go while the state still exists.
    shortcut::install_shortcut_manager(nullptr);
    manager.reset();
    Road::TearDown();
  }

  // Presses (true) and releases keys by keycode through XTEST, in one batch.
  static void keys(std::initializer_list<std::pair<int, bool>> list) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // CurrentTime asks for no delay, so the events follow each other as fast as the server takes
    // them.
    for (auto [kc, down] : list) XTestFakeKeyEvent(d, static_cast<unsigned>(kc), down ? True : False, CurrentTime);
    // Flushes the events and waits until the server has processed them, so that closing the
    // connection cannot lose any.
    XSync(d, False);
    XCloseDisplay(d);
  }

  log::ScopedCapture cap;
  std::shared_ptr<shortcut::ShortcutManager> manager;
};

// Escape that comes with the hold hotkey's press, before the recording has
// even started, cancels the dictation: nothing is typed, kept or saved.
TEST_F(HotkeyRoad, EscapeRightAfterTheHoldHotkeyCancelsTheDictation) {
  constexpr int kSuper = 133, kSlash = 61, kEscape = 9;
  install_model();
  auto speech = test::speech(dir.path(), "hello world, this is a dictation", 48000, 1);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
  auto mic = microphone(speech);
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));

  // All three presses are sent in one batch, so Escape follows the hotkey without waiting for the
  // program to react to it.
  keys({{kSuper, true}, {kSlash, true}, {kEscape, true}});
  // The keys stay down until the start has taken its task id. Released sooner, the hold could end
  // before there was a dictation to cancel.
  ASSERT_TRUE(test::gtk_app()->iterate_until([&] { return state->task_counter.load() >= 1; }, 30s));
  keys({{kEscape, false}, {kSlash, false}, {kSuper, false}});
  // The task's last word is "idle", whichever way it went.
  ASSERT_TRUE(test::gtk_app()->iterate_until(
      [&] {
        // Both conditions are needed: the status may say "idle" while a task still runs, and no
        // task may be running before the first event has come.
        const auto seen = road_events(1);
        return !seen.empty() && seen.back() == "idle" && services::running_session_tasks() == 0;
      },
      60s));
  test::spin(300ms);

  // Going straight to "idle" shows that Escape took effect and not the release of the hold key,
  // which would have led on to "transcribing".
  EXPECT_EQ(road_events(1), (std::vector<std::string>{"recording", "idle"}));
  EXPECT_EQ(window.entry_text(), "");
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(recordings().empty());
  EXPECT_FALSE(state->is_recording);
  EXPECT_FALSE(state->is_transcribing);
  {
    std::lock_guard lock(observed_mutex);
    EXPECT_TRUE(observed.empty());
  }
}

// A cloud stream that drops while the user speaks, on a real sound server,
// with the cancel and end keys on the X display: the recording goes on and is
// kept whole, Escape and Enter keep their meaning until it ends.
class CloudDrop : public Retry {
 protected:
  void SetUp() override {
    pulse = std::make_unique<test::PulseServer>();
    // A skip here comes before Retry::SetUp, so there is no state and no manager yet when TearDown
    // runs.
    MURMEX_NEEDS(pulse->ready(), "no PulseAudio daemon can run here");
    ASSERT_TRUE(pulse->start_microphone());
    Retry::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Has to follow Retry::SetUp, which installs the file-fed host. From here on the audio comes
    // from the sound server, and microphone() has no effect.
    audio::set_default_host(nullptr);  // the sound server's microphone
    manager = shortcut::ShortcutManager::create();
    ASSERT_TRUE(manager->start({state, services::make_recording_control(state)}));
    shortcut::install_shortcut_manager(manager);
    // The keyboard runner starts on its own time. Waiting for its log record makes sure that it is
    // there before a test presses a key.
    ASSERT_TRUE(test::gtk_app()->iterate_until([&] { return cap.contains("shortcut_keyboard_runner_started"); }, 15s));
    speech = test::speech(dir.path(), "hello world, this is a dictation", 48000, 2);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
  }
  void TearDown() override {
    // What the keys and the recording did, for a failure seen only under load.
    if (HasFailure()) {
      for (const auto& r : cap.records())
        if (r.message.find("shortcut") != std::string::npos || r.message.find("cancel") != std::string::npos ||
            r.message.find("recording") != std::string::npos)
          std::printf("log: %s\n", log::format_line(r).c_str());
    }
    if (state) (void)services::cancel_recording_sync(state);  // a failed test may leave it recording
    shortcut::install_shortcut_manager(nullptr);
    manager.reset();
    Retry::TearDown();
  }

  std::optional<uint64_t> cancel_key_task() {
    std::optional<uint64_t> task;
    // The registration belongs to the owner thread and is read there. The result is the task that
    // holds the cancel and end keys, or nothing when no recording has them.
    manager->run_on_owner([&](shortcut::OwnerCore& core) { task = core.cancel_registration(); });
    return task;
  }

  size_t recorded_ms() {
    auto st = *state->streaming.lock();
    // Without a capture, or before the format is known, the answer is 0. This also keeps the
    // division below from dividing by zero.
    if (!st || !st->capture || st->sample_rate == 0 || st->channels == 0) return 0;
    // The raw buffer counts samples over the channels together: 192000 samples of 48 kHz stereo
    // are 192000 * 1000 / 96000 = 2000 ms.
    return st->capture->raw->lock()->size() * 1000 / (size_t{st->sample_rate} * st->channels);
  }

  // Starts a dictation whose stream the peer drops after 12 chunks (2.4 s),
  // speaks only after the drop, and records until `length` of audio is in.
  uint64_t dictate_past_a_drop(const test::WsPeer& peer, std::chrono::milliseconds length) {
    use_elevenlabs(peer.url("/stream"));
    EXPECT_TRUE(call("start_recording"));
    const uint64_t task = state->task_counter.load();
    // The drop is recognised by its reason and by the task id, because tooltips of an earlier
    // dictation in the same test are still in the recorder.
    auto dropped = [&] {
      for (auto& e : events->named("pill-tooltip"))
        if (e.payload["task_id"] == Json(task) && e.payload.value("reason", "") == "cloud_dropped") return true;
      return false;
    };
    EXPECT_TRUE(test::gtk_app()->iterate_until(dropped, 30s)) << "the drop was noticed";
    // The peer closes after about 2.4 s of audio, so at least 2 s must have been captured by the
    // time the drop is shown.
    EXPECT_GE(recorded_ms(), 2000u);
    EXPECT_TRUE(state->is_recording.load()) << "the capture goes on after the drop";
    EXPECT_EQ(road_events(task), (std::vector<std::string>{"recording", "tooltip"})) << "no error while recording";
    std::vector<int16_t> samples;
    // Clamped before scaling, since a value such as 1.2 would not fit into 16 bits; 1.0 becomes
    // 32767.
    for (float f : speech) samples.push_back(static_cast<int16_t>(std::clamp(f, -1.0f, 1.0f) * 32767));
    pulse->say(samples);
    // Waits by the captured audio and not by the clock, so a slow machine still gives a recording
    // of the wanted length.
    EXPECT_TRUE(test::gtk_app()->iterate_until([&] { return recorded_ms() >= size_t(length.count()); }, 30s));
    EXPECT_EQ(cancel_key_task(), task) << "Escape and Enter still belong to the recording";
    return task;
  }

  bool press(const std::string& key) {
    // True when the key was sent and the recording ended within 10 s. Return and Escape both end
    // it, so callers tell them apart by the events and the history.
    return test::run_program({"xdotool", "key", key}).code == 0 &&
           test::gtk_app()->iterate_until([&] { return !state->is_recording.load(); }, 10s);
  }

  std::unique_ptr<test::PulseServer> pulse;
  log::ScopedCapture cap;
  std::shared_ptr<shortcut::ShortcutManager> manager;
  std::vector<float> speech;
};

TEST_F(CloudDrop, TheRecordingGoesOnUntilEnterAndIsKeptWholeEscapeCancels) {
  test::PeerScript script;
  script.protocol = test::PeerProtocol::ElevenLabs;
  script.close_after_audio = 12;
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));
  {
    // The peer lives for the first dictation and the checks on it; the second dictation below gets
    // a new one with the same script.
    test::WsPeer peer(script, false);
    const uint64_t task = dictate_past_a_drop(peer, 8s);
    ASSERT_TRUE(press("Return")) << "Enter ends the recording";
    ASSERT_TRUE(until_idle());
    EXPECT_EQ(road_events(task), (std::vector<std::string>{"recording", "tooltip", "error", "tooltip", "idle"}));
    for (auto& e : events->named("pill-tooltip"))
      EXPECT_EQ(e.payload, (Json{{"message", std::string(services::kCloudDroppedNotice)},
                                 {"duration_ms", 4000},
                                 {"task_id", task},
                                 {"reason", "cloud_dropped"}}));
  }
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_TRUE(rows[0].error.value_or("").starts_with("Connection to Eleven Labs was lost during the recording."))
      << rows[0].error.value_or("");
  ASSERT_TRUE(rows[0].audio_duration_ms);
  // The recording was stopped after 8 s of audio, and 100 ms are allowed for what is lost around
  // the stop. An end at the drop would leave about 2.4 s.
  EXPECT_GE(*rows[0].audio_duration_ms, 7900u) << "the whole recording is kept";
  ASSERT_TRUE(rows[0].audio_path);
  EXPECT_TRUE(fs::exists(*rows[0].audio_path));
  // The speech came after the drop: only the whole recording holds it.
  install_model();
  auto text = retry(rows[0].id);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->get<std::string>().find(test::kTinyModelWord), std::string::npos) << *text;
  ASSERT_TRUE(until_idle());

  // The model is installed by now, but cloud recognition is still switched on, so this dictation
  // meets the same drop and is then cancelled.
  test::WsPeer peer(script, false);
  const uint64_t task = dictate_past_a_drop(peer, 4s);
  ASSERT_TRUE(press("Escape")) << "Escape cancels the recording";
  ASSERT_TRUE(until_idle());
  // The cancel says "idle" on the key's thread, which may come after the task has ended.
  EXPECT_TRUE(test::gtk_app()->iterate_until([&] { return road_events(task).back() == "idle"; }, 10s))
      << road_events(task).back();
  // The one row is that of the first dictation, which the retry updated in place.
  EXPECT_EQ(history().size(), 1u) << "a cancelled dictation leaves no entry";
  // Once the recording is over the keys are given back, so Escape and Enter no longer act on a
  // dictation.
  EXPECT_EQ(cancel_key_task(), std::nullopt);
}

// A microphone on a real sound server that sends nothing while the key is
// held: a hold long enough to speak is told, a quick tap is not, and a live
// but quiet microphone is not taken for a dead one.
class SilentMicrophone : public Road {
 protected:
  void SetUp() override {
    pulse = std::make_unique<test::PulseServer>();
    MURMEX_NEEDS(pulse->ready(), "no PulseAudio daemon can run here");
    ASSERT_TRUE(pulse->start_microphone());
    Road::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaces the file-fed host that Road::SetUp installed, so it has to come after it. The model
    // needs the paths set there as well.
    audio::set_default_host(nullptr);  // the sound server's microphone
    install_model();
  }

  // Records for `held`, stops and waits for the end of the task; its id.
  uint64_t hold(std::chrono::milliseconds held) {
    EXPECT_TRUE(call("start_recording"));
    const uint64_t task = state->task_counter.load();
    const auto end = std::chrono::steady_clock::now() + held;
    // Iterates the GTK loop for the time of the hold, so events go on being handled.
    // recorded_all() would not do, since a stalled microphone delivers no samples to wait for. The
    // extra 5 s are just an upper bound.
    test::gtk_app()->iterate_until([&] { return std::chrono::steady_clock::now() >= end; }, held + 5s);
    EXPECT_TRUE(call("stop_recording"));
    EXPECT_TRUE(until_idle());
    return task;
  }

  std::unique_ptr<test::PulseServer> pulse;
};

TEST_F(SilentMicrophone, AHoldThatBroughtNoSoundIsToldInThePill) {
  struct Case {
    const char* name;
    bool stalled;
    std::chrono::milliseconds held;
    bool told;
  };
  // The first two cases differ in the length of the hold and the first and third in the
  // microphone, so one condition changes at a time. The notice needs both a stalled microphone and
  // a long hold.
  const Case cases[] = {
      {"stalled, held 2 s", true, 2000ms, true},
      {"stalled, a quick tap", true, 250ms, false},
      {"live and quiet, held 2 s", false, 2000ms, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pulse->stall_microphone(c.stalled)) << c.name;
    // A new capture for each case, so that the log record of the first does not count for the
    // later ones.
    log::ScopedCapture cap;
    const size_t rows_before = history().size();
    const uint64_t task = hold(c.held);
    std::vector<Json> told;
    // Filtered by task and reason: a quiet recording may bring another tooltip, and the recorder
    // still holds those of earlier cases.
    for (auto& e : events->named("pill-tooltip"))
      if (e.payload["task_id"] == Json(task) && e.payload.value("reason", "") == "no_audio") told.push_back(e.payload);
    if (!c.told) {
      EXPECT_TRUE(told.empty()) << c.name;
      EXPECT_FALSE(cap.contains("microphone_delivered_no_audio")) << c.name;
      continue;
    }
    // Without audio there is nothing to recognise, so "transcribing" is missing and the error
    // follows the recording directly.
    EXPECT_EQ(road_events(task), (std::vector<std::string>{"recording", "error", "tooltip", "idle"})) << c.name;
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0], (Json{{"message", std::string(services::kNoAudioNotice)},
                             {"duration_ms", 4000},
                             {"task_id", task},
                             {"reason", "no_audio"}}));
    EXPECT_TRUE(cap.contains("microphone_delivered_no_audio")) << c.name;
    // Compared with the count from before the hold and not with zero, so the check does not depend
    // on the order of the cases.
    EXPECT_EQ(history().size(), rows_before) << "nothing to retry: no entry";
  }
}

}  // namespace
}  // namespace murmex
