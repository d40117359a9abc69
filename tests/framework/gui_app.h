#pragma once
// One application with a main window and the pill for the display tests of
// this program (GTK can be initialised once per process). gui_app() is null
// without a display; build_with_pill() builds another kind.
//   run_js(window, body)        runs an async function body in the page and
//                               returns its JSON result ({"js_error": ...} when
//                               the script fails)
//   page_invoke(window, c, a)   calls a command through the page bridge:
//                               {"ok":true,"value":...} / {"ok":false,"error":...}
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/context.h"
#include "app/setup.h"
#include "commands/registry.h"
#include "commands/window.h"
#include "framework/plugins.h"
#include "support/temp_dir.h"

#include "framework/application.h"

namespace murmex::test {

// A plug-in whose commands throw, as a faulty one would.
class ThrowingPlugin : public fw::Plugin {
 public:
  std::string_view name() const override { return "throwing"; }
  std::optional<std::expected<fw::Json, std::string>> command(fw::Application&, std::string_view cmd,
                                                               const fw::Json& args) override {
    if (cmd == "std") throw std::runtime_error("plug-in fault");
    if (cmd == "type") return args.at("missing");
    throw 42;
  }
};

// Scratch folders for the program's data, then the application built from
// `builder` and `ctx` with the program's pill (converted to a panel) and its
// set-up run. Null (with a test failure) when that fails.
inline std::shared_ptr<fw::Application> build_with_pill(fw::Application::Builder& builder, fw::Context ctx) {
  static auto* home = new TempDir();
  setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home->path() / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home->path() / "run").c_str(), 1);
  commands::register_window_commands();
  ctx.product_name = "murmex";
  ctx.version = app::kAppVersion;
  ctx.identifier = "murmex";
  ctx.content_security_policy = app::content_security_policy();
  ctx.assets = fw::default_resolver();
  builder.plugin(std::make_shared<fw::PanelPlugin>());
  builder.invoke_handler(app::make_invoke_handler()).hold_while_hidden(app::events_held_while_hidden());
  auto built = builder.build(std::move(ctx));
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  auto pill = (*built)->create_window(app::pill_window_config());
  if (!pill || !fw::PanelPlugin::to_panel(**pill)) ADD_FAILURE() << "no pill window";
  (*built)->run_setup();
  return *built;
}

inline fw::Application* gui_app() {
  static std::shared_ptr<fw::Application> app = []() -> std::shared_ptr<fw::Application> {
    if (!std::getenv("DISPLAY")) return nullptr;
    setenv("MURMEX_UI_DIR", MURMEX_SOURCE_DIR "/src/framework/fallback_ui", 1);
    commands::register_command(commands::Command{
        .name = "test_fail",
        .args = {},
        .mode = commands::Mode::Inline,
        .inline_handler = [](AppState&, const commands::Args&) -> commands::Result {
          return std::unexpected(std::string("boom: \"quoted\" text"));
        },
        .async_handler = {},
        .uses_state = false});
    fw::Context ctx;
    ctx.windows = {app::main_window_config()};
    fw::Application::Builder builder;
    builder.plugin(std::make_shared<fw::ShellPlugin>())
        .plugin(std::make_shared<fw::OsPlugin>())
        .plugin(std::make_shared<fw::AppInfoPlugin>())
        .plugin(std::make_shared<ThrowingPlugin>());
    return build_with_pill(builder, std::move(ctx));
  }();
  return app.get();
}

inline nlohmann::json run_js(fw::WebviewWindow& window, const std::string& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  struct Pending {
    bool done = false;
    nlohmann::json result;
  } pending;
  webkit_web_view_call_async_javascript_function(
      window.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          p->result = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json(nullptr);
          g_free(json);
          g_object_unref(value);
        } else {
          p->result = {{"js_error", error ? error->message : "unknown"}};
          if (error) g_error_free(error);
        }
        p->done = true;
      },
      &pending);
  if (!fw::Application::current()->iterate_until([&] { return pending.done; }, timeout)) return {{"js_error", "timed out"}};
  return pending.result;
}

inline nlohmann::json page_invoke(fw::WebviewWindow& window, const std::string& command, const fw::Json& args) {
  std::string body = "try { return {ok: true, value: await window.__MURMEX__.invoke(" + fw::Json(command).dump() +
                     ", " + args.dump() + ")}; } catch (e) { return {ok: false, error: String(e)}; }";
  return run_js(window, body);
}

}  // namespace murmex::test
