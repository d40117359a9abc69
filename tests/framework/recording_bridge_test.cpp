// Start, stop and cancel from the page through its bridge, on a real sound
// server: the page sends them back to back, as its buttons do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "audio/platform/audio_host.h"
#include "audio/pulse_server.h"
#include "support/session.h"
#include "commands/audio/recording.h"
#include "gui_app.h"
#include "services/pipeline.h"
#include "state/app_state.h"
#include "utils/paths.h"

namespace murmex::test {
namespace {

using namespace std::chrono_literals;

// Each round issues the start and the stop or cancel before awaiting either answer, so the second
// command can arrive while the first is still being carried out. What counts is the state once
// both have settled.
TEST(PageBridgeRecording, AStopOrCancelSentRightAfterAStartStopsIt) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  PulseServer pulse;
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon can run here");
  ASSERT_TRUE(pulse.start_microphone());
  auto* app = gui_app();
  ASSERT_NE(app, nullptr);
  auto main = app->get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(app->iterate_until([&] { return main->page_loaded(); }, 60s)) << "the page did not load";

  TempDir dir;
  AppPaths::reset_for_tests();
  AppPaths::init_from_app_dir(dir.path() / "data");
  AppPaths::ensure_dirs();
  audio::set_default_host(nullptr);
  auto state = AppState::create();
  {
    // The inner block releases the settings lock before the state is handed to the application.
    // Held for longer, it could block a command that reads the settings.
    auto s = state->settings.lock();
    s->window_context_enabled = false;
    s->beep_on_record = false;
    s->pill_indicator_mode = "never";
  }
  app->manage<AppState>(state);
  commands::register_recording_commands();

  const int rounds = 30;
  // allSettled keeps a rejected call as a status, so one failure does not end the loop. Round 0
  // sends stop and round 1 cancel, so 30 rounds try each 15 times.
  auto out = run_js(*main, R"(
    const invoke = window.__MURMEX__.invoke;
    const out = [];
    for (let i = 0; i < )" + std::to_string(rounds) + R"(; i++) {
      const second = i % 2 ? "cancel_recording" : "stop_recording";
      const answers = await Promise.allSettled([invoke("start_recording", {}), invoke(second, {})]);
      const now = await invoke("get_recording_state", {});
      out.push({second, start: answers[0].status, other: answers[1].status, recording: now.is_recording});
    }
    return out;)",
                    120s);
  // A script error or a timeout comes back from run_js as an object, not an array. This check
  // prints it, and the size check keeps out[i] in range.
  ASSERT_TRUE(out.is_array()) << out;
  ASSERT_EQ(out.size(), size_t(rounds)) << out;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i) + ": " + out[i].dump());
    EXPECT_EQ(out[i]["start"], "fulfilled");
    EXPECT_EQ(out[i]["other"], "fulfilled");
    EXPECT_EQ(out[i]["recording"], false) << "the " << out[i]["second"] << " acted on the start";
  }
  // Session work can outlast the commands' answers, so the loop runs until none is left. Only then
  // may the paths be reset and the scratch folder go.
  EXPECT_TRUE(app->iterate_until([] { return services::running_session_tasks() == 0; }, 30s));
  AppPaths::reset_for_tests();
}

}  // namespace
}  // namespace murmex::test
