#pragma once
// The desktop application: GTK's main loop on the main thread, the windows,
// the page bridge, a registry of shared state, plug-ins and the tray.
//
//   fw::Context ctx = ...;                       // product, windows, CSP, assets
//   fw::Application::Builder b;
//   b.plugin(std::make_shared<fw::ShellPlugin>()) ... ;
//   b.invoke_handler(fn).setup(fn);
//   auto app = b.build(std::move(ctx));           // initialises GTK, plug-ins
//   return app->run(on_run_event);                // set-up, then the loop
//
// Threads: the thread that builds the application is the main thread. Other
// threads hand work to it with run_on_main (queued) or run_on_main_sync.
#include <any>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/assets.h"
#include "framework/types.h"
#include "framework/window.h"

namespace murmex::fw {

class Application;
class TrayIcon;
struct TrayConfig;

// How the error of a build that could not open the X11 display begins.
inline constexpr std::string_view kNoDisplayError = "cannot open the X11 display";

// WebKit's DMA-BUF renderer is left out (pages drawn on the CPU) where it
// does harm: with no GPU render node under `dri_dir` it draws through the
// software GL driver (~100 MB more in the web process), and on a display with
// no compositing manager its frames reach the window through GL, which paints
// nothing on a shaped window such as the pill. A user's own choice of WebKit
// renderer is kept. Returns why it set WEBKIT_DISABLE_DMABUF_RENDERER
// ("no_gpu", "no_compositor"), or "" when it left WebKit's choice alone.
// `composited`: whether a compositor runs, nothing when unknown.
std::string choose_web_renderer(const std::filesystem::path& dri_dir, std::optional<bool> composited);
// The choice for this process, made once. It changes the environment, so the
// program calls it before it starts threads; Application::Builder::build calls
// it too (a no-op after the first call).
const std::string& prepare_web_renderer();

// Quitting: hands the clipboard this program owns to the desktop's clipboard
// manager (SAVE_TARGETS), waiting at most `limit` while the main loop serves
// the manager's reads, then lets go of the selections so GTK does not store
// them again, unbounded, as its loop ends. Main thread; `done(stored)` runs
// once (at once when there is nothing to hand over).
void hand_over_clipboard(std::chrono::milliseconds limit, std::function<void(bool stored)> done);
// Gives up this program's CLIPBOARD and PRIMARY selections (main thread).
void let_go_of_selections();

// What a plug-in gets: a name, an initialisation at build time and,
// optionally, page commands of the form "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Outcome initialize(Application&) { return {}; }
  // Answers a page command addressed to this plug-in; nothing when unknown.
  virtual std::optional<std::expected<Json, std::string>> command(Application&, std::string_view,
                                                                  const Json&) {
    return std::nullopt;
  }
  // For commands that must not hold the main thread: false when unknown,
  // otherwise `answer` is called once, from any thread.
  virtual bool command_async(Application&, std::string_view, const Json&,
                             std::function<void(std::expected<Json, std::string>)>& answer) {
    (void)answer;
    return false;
  }
};

// The build-time description of the program.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the data directory
  std::string content_security_policy;
  std::vector<WindowConfig> windows;  // created at build
  AssetResolver assets;
};

// A page call into the backend.
struct InvokeRequest {
  std::string command;
  Json args;
  std::string window_label;
  // When the page made the call (see call_issued).
  std::chrono::steady_clock::time_point issued = std::chrono::steady_clock::now();
};
using InvokeResult = std::expected<Json, std::string>;
// Callable from any thread, exactly once.
using Responder = std::function<void(InvokeResult)>;
// Returns false when it does not know the command.
using InvokeHandler = std::function<bool(const InvokeRequest&, Responder)>;

enum class RunEvent { Ready, Reopen, ExitRequested, Exit };

class Application {
 public:
  class Builder {
   public:
    Builder& plugin(std::shared_ptr<Plugin> p) {
      plugins_.push_back(std::move(p));
      return *this;
    }
    Builder& invoke_handler(InvokeHandler h) {
      invoke_ = std::move(h);
      return *this;
    }
    Builder& setup(std::function<void(Application&)> s) {
      setup_ = std::move(s);
      return *this;
    }
    // Events of which a hidden window gets only the latest, when it is shown
    // again or before the next other event: high-rate values (a level meter,
    // progress) that a page nobody sees need not follow.
    Builder& hold_while_hidden(std::set<std::string, std::less<>> events) {
      held_ = std::move(events);
      return *this;
    }
    // Initialises GTK, registers the scheme, creates the configured windows
    // and initialises the plug-ins in order.
    std::expected<std::shared_ptr<Application>, std::string> build(Context context);

   private:
    std::vector<std::shared_ptr<Plugin>> plugins_;
    InvokeHandler invoke_;
    std::function<void(Application&)> setup_;
    std::set<std::string, std::less<>> held_;
  };

  static constexpr std::chrono::milliseconds kClipboardHandOver{1000};

  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application of this process, or null.
  static std::shared_ptr<Application> current();

  const Context& context() const { return context_; }

  // Runs the set-up routine, then the main loop until exit(); returns the
  // exit code. run_event is called on the main thread. SIGTERM, SIGINT and
  // SIGHUP end it as exit(0) does.
  int run(std::function<void(Application&, RunEvent)> run_event = {});
  // Runs only the set-up routine (tests and tools drive the loop themselves).
  void run_setup();
  // Ends the main loop with this exit code (any thread), after handing the
  // clipboard over (at most kClipboardHandOver).
  void exit(int code);
  bool exiting() const;

  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Queues fn on the main loop; fails once the loop has ended.
  Outcome run_on_main(std::function<void()> fn);
  // Runs fn on the main thread and waits for it (directly when already there).
  Outcome run_on_main_sync(std::function<void()> fn);
  // Tests: iterates the main loop until pred holds or the time is up.
  bool iterate_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  // ---- State registry --------------------------------------------------------
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // ---- Windows -----------------------------------------------------------------
  std::expected<std::shared_ptr<WebviewWindow>, std::string> create_window(WindowConfig config);
  std::shared_ptr<WebviewWindow> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<WebviewWindow>> windows() const;

  // ---- Displays ----------------------------------------------------------------
  std::expected<std::vector<Monitor>, std::string> available_monitors();
  std::expected<std::optional<Monitor>, std::string> primary_monitor();
  // Pointer position in logical desktop pixels.
  std::expected<std::pair<double, double>, std::string> cursor_position();

  // ---- Events to pages -----------------------------------------------------------
  // Serialises the payload once and delivers it to every window's page.
  Outcome emit_all(std::string_view event, const Json& payload);

  // ---- Plug-ins ------------------------------------------------------------------
  template <typename T>
  std::shared_ptr<T> plugin() const {
    for (const auto& p : plugins_)
      if (auto t = std::dynamic_pointer_cast<T>(p)) return t;
    return nullptr;
  }

  // ---- Tray ----------------------------------------------------------------------
  std::expected<std::shared_ptr<TrayIcon>, std::string> add_tray(TrayConfig config);
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;

  // ---- Paths ---------------------------------------------------------------------
  // $XDG_DATA_HOME/<identifier> (or ~/.local/share/<identifier>).
  std::expected<std::filesystem::path, std::string> local_data_dir() const;
  // $XDG_RUNTIME_DIR/<identifier> when set, otherwise $TMPDIR (else /tmp)/<identifier>-<uid>.
  std::filesystem::path runtime_dir() const;
  // Folder of bundled resources (next to the executable, "../share/<id>").
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  // ---- Bridge (used by windows) ----------------------------------------------------
  void handle_invoke(InvokeRequest request, Responder responder);

 private:
  Application(Context context, std::vector<std::shared_ptr<Plugin>> plugins, InvokeHandler invoke,
              std::function<void(Application&)> setup);
  Outcome init_gtk();
  friend class WebviewWindow;
  // "plugin:event|emit" and "plugin:window|start_dragging".
  std::optional<InvokeResult> builtin_command(std::string_view plugin, std::string_view cmd,
                                              const InvokeRequest& request);
  void forget_window(const std::string& label);
  bool held_while_hidden(std::string_view event) const { return held_.contains(event); }

  Context context_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  InvokeHandler invoke_;
  std::function<void(Application&)> setup_;
  std::set<std::string, std::less<>> held_;  // fixed at build
  std::thread::id main_thread_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<WebviewWindow>> windows_;

  mutable std::mutex tray_mutex_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;

  std::atomic<bool> exiting_{false};
  std::atomic<int> exit_code_{0};
  bool setup_done_ = false;
};

}  // namespace murmex::fw
