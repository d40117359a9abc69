/*
 * Registers asynchronous commands that show, hide, move and query the windows labelled "main" and
 * "pill". Each handler that needs a window looks it up by label when it runs, and a window that is
 * not there yields JSON null instead of an error. The two show commands queue their work with
 * run_on_main and wait for its promise through rt::spawn_blocking, so the coroutine suspends while
 * a pool thread blocks; the other handlers call the window directly. Failures travel as error
 * strings, and to_result turns an Outcome into the command's Result.
 */
#include "commands/window.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "commands/registry.h"
#include "framework/application.h"
#include "logging/log.h"
#include "utils/runtime.h"

namespace murmex::commands {

namespace {

using Outcome = std::expected<void, std::string>;

// Success has no payload, so it becomes JSON null, the same reply as for a missing window; a
// caller can tell only errors apart.
Result to_result(const Outcome& o) {
  if (!o) return std::unexpected(o.error());
  return Json(nullptr);
}

std::shared_ptr<fw::WebviewWindow> find_window(std::string_view label) {
  auto app = fw::Application::current();
  return app ? app->get_window(label) : nullptr;
}

// Brings the main window forward: show, un-minimise, raise, focus.
Outcome bring_main_forward(fw::WebviewWindow& window) {
  // The order matters for the result: a failed show or unminimize ends the sequence and is
  // reported, while raise and set_focus are best effort and their results are dropped.
  if (auto r = window.show(); !r) return r;
  if (auto r = window.unminimize(); !r) return r;
  (void)window.raise();
  (void)window.set_focus();
  return {};
}

boost::asio::awaitable<Result> show_main_window() {
  auto app = fw::Application::current();
  auto window = app ? app->get_window("main") : nullptr;
  if (!window) co_return Json(nullptr);
  // The queued task shares ownership of the promise, so it can still fulfil it after this
  // coroutine has timed out and returned. The shared future can be copied into the wait callable
  // and read there through a const capture.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future().share();
  auto queued = app->run_on_main([window, promise]() mutable {
    promise->set_value(bring_main_forward(*window));
    promise.reset();
  });
  if (!queued) co_return std::unexpected(queued.error());
  // A named callable: g++ 12 destroys a temporary's captures twice inside co_await.
  auto wait = [future]() -> Outcome {
    // The two seconds bound the wait, not the work: a task that is still queued when the wait ends
    // may bring the window forward later.
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
      return std::unexpected(std::string("timed out waiting on channel"));
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("channel is empty and sending half is closed"));
    }
  };
  auto outcome = co_await rt::spawn_blocking(std::move(wait));
  co_return to_result(outcome);
}

boost::asio::awaitable<Result> show_pill_window() {
  log::debug("show_pill_window_requested");
  auto app = fw::Application::current();
  if (!app) {
    log::info("pill_window_not_found");
    co_return Json(nullptr);
  }
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future().share();
  auto queued = app->run_on_main([app, promise]() mutable {
    log::debug("show_pill_window_main_thread");
    // A default Outcome is a success, so a missing pill is logged but still answered with null;
    // only a failed show puts an error here.
    Outcome outcome;
    if (auto pill = app->get_window("pill"); !pill) {
      log::info("pill_window_not_found");
    } else if (auto r = pill->show_without_focus(); r) {
      log::info("pill_window_shown");
    } else {
      log::error("pill_window_show_failed", {{"error", r.error()}});
      outcome = r;
    }
    promise->set_value(outcome);
    promise.reset();
  });
  if (!queued) co_return std::unexpected(queued.error());
  // A named callable: g++ 12 destroys a temporary's captures twice inside co_await.
  auto wait = [future]() -> Outcome {
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("show_pill_window main thread task was canceled"));
    }
  };
  auto outcome = co_await rt::spawn_blocking(std::move(wait));
  co_return to_result(outcome);
}

}  // namespace

int32_t pixel_from_double(double v) {
  // NaN compares false with both limits below, so without this test it would reach the cast, whose
  // behaviour is then undefined.
  if (std::isnan(v)) return 0;
  // Both limits are exact as doubles and are tested before the cast, because casting a double
  // outside the int32_t range is undefined. 3000000000.0 gives 2147483647, and -7.9 passes both
  // tests and gives -7.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

void register_window_commands() {
  // Fills in what these commands share: asynchronous mode, an empty inline handler and no use of
  // the application state.
  auto async = [](std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
    register_command(Command{.name = std::move(name),
                             .args = std::move(args),
                             .mode = Mode::Async,
                             .inline_handler = {},
                             .async_handler = std::move(handler),
                             .uses_state = false});
  };
  async("show_main_window", {}, [](std::shared_ptr<AppState>, Args) { return show_main_window(); });
  async("capture_main_window_snapshot", {},
        [](std::shared_ptr<AppState>, Args) -> boost::asio::awaitable<Result> {
          co_return std::unexpected(std::string("main-window snapshot capture is only available in e2e builds"));
        });
  async("hide_main_window", {}, [](std::shared_ptr<AppState>, Args) -> boost::asio::awaitable<Result> {
    auto window = find_window("main");
    if (!window) co_return Json(nullptr);
    co_return to_result(window->hide());
  });
  async("show_pill_window", {}, [](std::shared_ptr<AppState>, Args) { return show_pill_window(); });
  async("hide_pill_window", {}, [](std::shared_ptr<AppState>, Args) -> boost::asio::awaitable<Result> {
    log::debug("hide_pill_window_requested");
    auto pill = find_window("pill");
    if (!pill) {
      log::info("pill_window_not_found");
      co_return Json(nullptr);
    }
    if (auto r = pill->hide(); !r) co_return std::unexpected(r.error());
    log::info("pill_window_hidden");
    co_return Json(nullptr);
  });
  async("update_pill_position", {{"x", ArgType::F64}, {"y", ArgType::F64}},
        [](std::shared_ptr<AppState>, Args args) -> boost::asio::awaitable<Result> {
          auto pill = find_window("pill");
          if (!pill) co_return Json(nullptr);
          fw::PhysicalPosition p{pixel_from_double(args.f64("x")), pixel_from_double(args.f64("y"))};
          co_return to_result(pill->set_outer_position(p));
        });
  async("get_pill_position", {}, [](std::shared_ptr<AppState>, Args) -> boost::asio::awaitable<Result> {
    auto pill = find_window("pill");
    if (!pill) co_return Json(nullptr);
    auto pos = pill->outer_position();
    // A position that cannot be read is answered like a missing pill, with null and no error.
    if (!pos) co_return Json(nullptr);
    co_return Json{{"x", static_cast<double>(pos->x)}, {"y", static_cast<double>(pos->y)}};
  });
}

}  // namespace murmex::commands
