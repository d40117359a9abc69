#pragma once
// The plug-ins of the application framework. Each is registered with the
// builder; the program looks them up with app.plugin<T>().
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/application.h"

namespace murmex::fw {

// Usage analytics. Sends nothing unless the program has opted the user in
// and an endpoint is configured (MURMEX_ANALYTICS_ENDPOINT, an https:// or
// loopback http:// address). Events go out on a background thread.
class AnalyticsPlugin : public Plugin {
 public:
  explicit AnalyticsPlugin(std::string app_key) : app_key_(std::move(app_key)) {}
  std::string_view name() const override { return "analytics"; }
  void set_opted_in(bool on) { opted_in_ = on; }
  bool opted_in() const { return opted_in_; }
  // Fails at once when it cannot send; otherwise done is called from the
  // sending thread with the outcome.
  Outcome track(const std::string& event, const Json& properties,
               std::function<void(Outcome)> done = {});
  // The endpoint in use, or nothing.
  static std::optional<std::string> endpoint();

 private:
  std::string app_key_;
  std::atomic<bool> opted_in_{false};
};

// Text on the desktop clipboard (main thread work; never blocks the loop).
class ClipboardPlugin : public Plugin {
 public:
  std::string_view name() const override { return "clipboard"; }
  // Returns once the clipboard holds the text (waits for the main thread,
  // at most 5 s).
  Outcome write_text(const std::string& text);
  // callback gets the text, or nothing when the clipboard holds no text.
  Outcome read_text(std::function<void(std::optional<std::string>)> callback);
};

// Opens URLs and paths with the desktop's handler (xdg-open, as argv).
class ShellPlugin : public Plugin {
 public:
  // Runs a job off the main thread (the program passes its blocking pool).
  using Background = std::function<void(std::function<void()>)>;
  explicit ShellPlugin(Background background = {}) : background_(std::move(background)) {}
  std::string_view name() const override { return "shell"; }
  // target: an http(s)/mailto URL or an absolute path. with: an optional
  // browser program from a fixed list. Blocks for at most `settle` (see
  // run_opener); the error says why in a few words, without the target.
  static Outcome open(const std::string& target, const std::optional<std::string>& with = std::nullopt,
                      std::chrono::milliseconds settle = kOpenerSettle);
  // Runs argv (no shell) and waits up to `settle` for it to finish. A program
  // still running then (a browser in the foreground) counts as opened and is
  // left running, reaped in the background. Error: a short reason.
  static Outcome run_opener(const std::vector<std::string>& argv,
                            std::chrono::milliseconds settle = kOpenerSettle);
  static constexpr std::chrono::milliseconds kOpenerSettle{3000};
  bool command_async(Application&, std::string_view cmd, const Json& args,
                     std::function<void(std::expected<Json, std::string>)>& answer) override;

 private:
  Background background_;
};

class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  void exit(Application& app, int code) { app.exit(code); }
  // Replaces the process with a fresh copy of the program.
  static Outcome restart();
  std::optional<std::expected<Json, std::string>> command(Application&, std::string_view cmd,
                                                          const Json& args) override;
};

class OsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  static std::string platform() { return "linux"; }
  static std::string version();   // kernel release
  static std::string arch();      // "x86_64", "aarch64"
  static std::string hostname();
  static std::string locale();    // "en-US" style, from LC_ALL/LC_MESSAGES/LANG
  std::optional<std::expected<Json, std::string>> command(Application&, std::string_view cmd,
                                                          const Json& args) override;
};

// Turns a window into a floating panel that never takes the keyboard focus:
// utility type, above others, on every workspace, not in the task bar.
class PanelPlugin : public Plugin {
 public:
  std::string_view name() const override { return "panel"; }
  static Outcome to_panel(WebviewWindow& window);
};

// "plugin:app|version" and "plugin:app|name" answer the context's values.
class AppInfoPlugin : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  std::optional<std::expected<Json, std::string>> command(Application&, std::string_view cmd,
                                                          const Json& args) override;
};

}  // namespace murmex::fw
