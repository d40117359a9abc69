#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <pthread.h>

#include "app/context.h"
#include "app/crash.h"
#include "app/setup.h"
#include "audio/platform/portaudio_host.h"
#include "correction_learning/accessibility_keeper.h"
#include "framework/application.h"
#include "framework/plugins.h"
#include "framework/single_instance.h"
#include "logging/log.h"
#include "text_injector/platform/platform.h"
#include "utils/folder_stand_ins.h"
#include "utils/memory.h"
#include "utils/runtime.h"

namespace murmex {

namespace {

// Placeholder-form key; the analytics endpoint decides what it means.
constexpr const char* kAnalyticsAppKey = "murmex-desktop-0000-0000";

// What keeps murmex from starting (no X11 display, an unusable instance
// folder) is said in one line, with how to mend it where that is known; no
// panic, no backtrace.
[[noreturn]] void end_before_start(const std::string& why) {
  std::fprintf(stderr, "murmex: %s\n", why.c_str());
  stand_ins::remove_ours();
  std::fflush(stderr);
  std::_Exit(1);
}

void end_if_no_display() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  if (x11 && *x11) return;
  if (wayland && *wayland)
    end_before_start(
        "this is a Wayland session without X11 (DISPLAY is not set). murmex needs X11 for its windows, global "
        "shortcuts and typing; Wayland is not supported yet. Start an X11 session or run it under XWayland with "
        "DISPLAY set.");
  end_before_start(
      "no X11 display (DISPLAY is not set). Start murmex in a desktop session, or give it a display: DISPLAY=:0 "
      "murmex, or ssh -X.");
}

struct ContextJob {
  fw::Context context;
  bool panicked = false;
};

// Builds the application context on a thread with an 8 MiB stack.
fw::Context build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        try {
          j->context = app::build_context();
        } catch (...) {
          j->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) crash::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.context);
}

}  // namespace

int run(int argc, char** argv) {
  memory::keep_large_blocks_returnable();
  end_if_no_display();
  // Before any thread reads the environment.
  stand_ins::replace_unusable_folders();
  (void)fw::prepare_web_renderer();
  crash::install_panic_hook();
  try {
    (void)rt::io();
  } catch (...) {
    crash::fatal("Failed building the Runtime");
  }
  app::install_event_sink();

  std::vector<std::string> args(argv, argv + argc);
  fw::Application::Builder builder;
  builder.plugin(std::make_shared<fw::AnalyticsPlugin>(kAnalyticsAppKey))
      .plugin(std::make_shared<fw::ClipboardPlugin>())
      .plugin(std::make_shared<fw::ShellPlugin>(
          [](std::function<void()> job) { boost::asio::post(rt::blocking_pool(), std::move(job)); }))
      .plugin(std::make_shared<fw::ProcessPlugin>())
      .plugin(std::make_shared<fw::OsPlugin>())
      .plugin(std::make_shared<fw::SingleInstancePlugin>(app::on_second_launch, args))
      .plugin(std::make_shared<fw::PanelPlugin>())
      .plugin(std::make_shared<fw::AppInfoPlugin>());
  builder.invoke_handler(app::make_invoke_handler()).setup(app::setup);
  // A hidden page gets the latest of these when it is shown, not every tick.
  builder.hold_while_hidden(app::events_held_while_hidden());

  fw::Context context = build_context_on_big_stack();
  fw::set_log_hook([](int level, std::string_view event, const fw::LogFields& fields) {
    log::Fields f;
    for (const auto& [k, v] : fields) f.emplace_back(k, v);
    auto lvl = level <= 0 ? log::Level::Debug : level == 1 ? log::Level::Info : level == 2 ? log::Level::Warn
                                                                                          : log::Level::Error;
    if (log::enabled(lvl, "murmex_lib::framework")) log::write(lvl, event, std::move(f), "murmex_lib::framework");
  });

  auto app = builder.build(std::move(context));
  if (!app && app.error().starts_with(fw::kNoDisplayError))
    end_before_start(app.error() + ". Check that the display is running and that this user may use it.");
  // What stops the start here is the machine's state (an unusable folder, a
  // window the desktop refused), not a fault of ours: said, not a panic.
  if (!app) {
    log::error("app_start_failed", {{"error", app.error()}});
    log::flush();
    end_before_start("cannot start: " + app.error());
  }
  int code = (*app)->run(app::on_run_event);
  restore_accessibility_before_exit();
  // A quit or a signal (both end the loop) gives back the spare keys typing bound.
  text_injector::platform::give_back_spare_keys();
  stand_ins::remove_ours();
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  audio::end_portaudio_starts();
  std::_Exit(code);
}

}  // namespace murmex
