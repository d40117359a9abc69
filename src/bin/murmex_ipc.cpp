// Headless IPC harness: builds the same shared state as the desktop program and
// speaks JSON lines on stdin/stdout.
//
//   in:  {"cmd": NAME, "args": {...}}   (an optional "id" is echoed back)
//        {"sleep_ms": N}
//   out: {"ok": RESULT} or {"err": TEXT}, once the command has finished
//        {"event": NAME, "payload": PAYLOAD} for every backend event
//
// End of input ends the program once every pending command has answered.
//
// With an X display the harness runs the program's GTK application, as the
// desktop program does, so the clipboard and text commands behave the same;
// without one those commands answer that no GTK application is running.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/headless_setup.h"
#include "audio/platform/portaudio_host.h"
#include "framework/application.h"
#include "framework/plugins.h"
#include "commands/dispatcher.h"
#include "events/sink.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "utils/json_input.h"
#include "utils/x11_threads.h"

namespace {

using Json = nlohmann::ordered_json;

std::mutex g_out_mutex;

void print_line(const Json& j) {
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintSink : public murmex::events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    print_line(line);
    return {};
  }
};

struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    std::lock_guard lock(mutex);
    --count;
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count == 0; });
  }
};

Json answer(const std::optional<Json>& id, const char* kind, Json value) {
  Json line = Json::object();
  if (id) line["id"] = *id;
  line[kind] = std::move(value);
  return line;
}

void serve(const std::shared_ptr<murmex::AppState>& state) {
  Pending pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = murmex::json_input::parse<Json>(line);
    if (!parsed) {
      print_line(answer(std::nullopt, "err", "invalid input line: " + parsed.error()));
      continue;
    }
    Json input = std::move(*parsed);
    if (!input.is_object()) {
      print_line(answer(std::nullopt, "err", "invalid input line: expected an object"));
      continue;
    }
    std::optional<Json> id;
    if (input.contains("id")) id = input["id"];
    if (input.contains("sleep_ms")) {
      const auto& ms = input["sleep_ms"];
      if (!ms.is_number_unsigned()) {
        print_line(answer(id, "err", "sleep_ms must be a non-negative integer"));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms.get<uint64_t>()));
      continue;
    }
    if (!input.contains("cmd") || !input["cmd"].is_string()) {
      print_line(answer(id, "err", "invalid input line: missing \"cmd\""));
      continue;
    }
    Json args = input.contains("args") ? input["args"] : Json::object();
    pending.add();
    murmex::commands::dispatch(state, input["cmd"].get<std::string>(), std::move(args),
                               [id, &pending](murmex::commands::Result r) {
                                 if (r)
                                   print_line(answer(id, "ok", std::move(*r)));
                                 else
                                   print_line(answer(id, "err", r.error()));
                                 pending.done();
                               });
  }
  pending.wait_all();
}

// The desktop program's GTK application, when there is a display.
std::shared_ptr<murmex::fw::Application> gtk_application() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  murmex::fw::Context context;
  context.product_name = "murmex";
  context.identifier = "murmex-ipc";
  murmex::fw::Application::Builder builder;
  builder.plugin(std::make_shared<murmex::fw::ClipboardPlugin>());
  auto app = builder.build(std::move(context));
  return app ? *app : nullptr;
}

}  // namespace

int main() {
  murmex::init_xlib_threads();
  // GTK opens its display before the set-up starts threads of its own (the
  // permission snapshot opens displays, the cue player starts PortAudio).
  auto app = gtk_application();
  auto state = murmex::app::headless_setup({.console_log = false});
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  murmex::events::set_sink(std::make_shared<PrintSink>());

  if (app) {
    std::thread reader([&] {
      serve(*state);
      app->exit(0);
    });
    app->run();
    // Ended by a signal, the reader may still wait for input: the process
    // ends without it.
    reader.detach();
  } else {
    serve(*state);
  }
  murmex::log::flush();
  std::fflush(stdout);
  // Worker threads of the runtime are still running: skip static destructors
  // (but not the end of a sound-library start-up).
  murmex::audio::end_portaudio_starts();
  std::_Exit(0);
}
