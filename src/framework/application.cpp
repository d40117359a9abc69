/*
 * Runs the desktop program's GTK loop, its web view windows, tray icons and the bridge between
 * pages and plug-ins. Builder::build creates the Application, publishes it as the current one,
 * initialises the plug-ins, then GTK with the shared web context, and lastly the configured
 * windows; run then does the set-up and enters the loop. GTK work from other threads is queued
 * onto the main thread by run_on_main or run_on_main_sync. The window and tray lists have a mutex
 * each, and exit ends the loop after the clipboard is handed over.
 */
#include "framework/application.h"

#include <sys/stat.h>

#include <csignal>

#include <optional>
#include <cstdlib>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "framework/gtk_internal.h"
#include "framework/plugins.h"
#include "framework/tray_icon.h"
#include "utils/folder_stand_ins.h"

namespace murmex::fw {

namespace fs = std::filesystem;

namespace {

std::mutex g_current_mutex;
// A weak pointer, so being current does not keep the Application alive: current() returns null
// once its owners have let go. The slot itself is not deleted, so it can still be read during
// static destruction.
std::weak_ptr<Application>& current_slot() {
  static auto* w = new std::weak_ptr<Application>();
  return *w;
}

// Created by the first init_gtk that gets that far, then shared by all windows. Null until then,
// which create_window checks for.
WebKitWebContext* g_web_context = nullptr;

// Answers a page's request for a murmex: address from the asset callback in the context. A path
// that normalize_asset_path refuses, an asset that is not found and an Application that is already
// gone all end in the same 404 answer, so the request is finished in each case.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  auto app = Application::current();
  const char* raw = webkit_uri_scheme_request_get_path(request);
  auto path = normalize_asset_path(raw ? raw : "/");
  std::optional<Asset> asset;
  if (path && app && app->context().assets) asset = app->context().assets(*path);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (app && !app->context().content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", app->context().content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");

  GInputStream* stream;
  gint64 length;
  if (asset) {
    // The stream only borrows the byte pointer, and the local asset is gone when this function
    // returns, while WebKit may still be reading. The extra shared pointer is tied to the stream
    // and released with it.
    auto holder = new std::shared_ptr<const std::string>(asset->owned);
    stream = g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()),
                                                nullptr);
    // Keep owned bytes alive as long as the stream.
    g_object_set_data_full(G_OBJECT(stream), "murmex-bytes", holder,
                           [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); });
    length = static_cast<gint64>(asset->bytes.size());
  } else {
    static const char kNotFound[] = "not found";
    stream = g_memory_input_stream_new_from_data(kNotFound, sizeof(kNotFound) - 1, nullptr);
    // Leaves out the terminating zero: the array has 10 bytes and the body is 9.
    length = sizeof(kNotFound) - 1;
    diag(2, "asset_not_found", {{"path", raw ? raw : ""}});
  }
  const char* content_type = asset ? asset->mime_type.c_str() : "text/plain";
  // The header set replaces the response's own, so the type goes in it too.
  soup_message_headers_append(headers, "Content-Type", content_type);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references to the response and the stream, so ours are dropped here. The
  // headers are not freed, because setting them on the response handed over their ownership.
  g_object_unref(response);
  g_object_unref(stream);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

WebKitWebContext* shared_web_context() { return g_web_context; }

// Decides whether WebKit should do without its DMABUF renderer and returns why, or an empty string
// when nothing was changed. If any of the three variables is already set, even to an empty value,
// that choice stands. Otherwise a known lack of a compositor or of a render node sets the
// variable, which must happen before WebKit reads it.
std::string choose_web_renderer(const fs::path& dri_dir, std::optional<bool> composited) {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                           "WEBKIT_SKIA_ENABLE_CPU_RENDERING"})
    if (std::getenv(name)) return "";
  std::string reason;
  // An empty optional does not compare equal to false, so an unknown state is not taken for a
  // missing compositor.
  if (composited == false) reason = "no_compositor";
  bool gpu = false;
  std::error_code ec;
  // A folder with card0 and renderD128 counts as a GPU, one with just card0 does not. A folder
  // that is absent or unreadable sets ec, the loop does not run and the result is no GPU.
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    gpu = gpu || it->path().filename().string().starts_with("renderD");
  // Replaces no_compositor when both apply, so a single reason is reported.
  if (!gpu) reason = "no_gpu";
  if (!reason.empty()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  return reason;
}

namespace {
// Whether a compositing manager owns the display's _NET_WM_CM_S<screen>
// selection (what GDK's own test reads), on a short connection of its own.
std::optional<bool> display_composited() {
  // init_gtk gets here before gtk_init_check, so there is no GDK display to ask yet. A display
  // that cannot be opened gives an empty optional, not false. On screen 0 the selection read is
  // _NET_WM_CM_S0.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  bool owned = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
  XCloseDisplay(display);
  return owned;
}
}  // namespace

// The static makes the choice once and keeps the reason. Running it again would find the variable
// that the first run had set, take it for the user's choice and return an empty reason.
const std::string& prepare_web_renderer() {
  static const std::string reason = choose_web_renderer("/dev/dri", display_composited());
  return reason;
}

// GDK reports logical units and these are multiplied up to device pixels: a monitor of 1920 by
// 1080 at x 1920 with scale 2 becomes 3840 by 2160 at x 3840. The scale is at least 1, and
// negative sizes become 0 before the cast to unsigned. The name stays empty when GDK knows no
// model.
Monitor monitor_from_gdk(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.scale_factor = s;
  out.position = {g.x * s, g.y * s};
  out.size = {static_cast<uint32_t>(std::max(0, g.width) * s), static_cast<uint32_t>(std::max(0, g.height) * s)};
  return out;
}

// ---- Builder -----------------------------------------------------------------------

std::expected<std::shared_ptr<Application>, std::string> Application::Builder::build(Context context) {
  // The builder's plug-ins and handlers are moved out here, so one builder serves for one build.
  auto app = std::shared_ptr<Application>(
      new Application(std::move(context), std::move(plugins_), std::move(invoke_), std::move(setup_)));
  app->held_ = std::move(held_);
  {
    std::lock_guard lock(g_current_mutex);
    // Published before the plug-ins start, so their initialize can already use
    // Application::current(). If a later step fails, app is released on return and the weak slot
    // empties with its last owner.
    current_slot() = app;
  }
  for (auto& p : app->plugins_) {
    // Plug-ins start in the order they were added, before init_gtk and before any configured
    // window exists. The first failure ends the build and later plug-ins are not started.
    if (auto r = p->initialize(*app); !r)
      return std::unexpected("plug-in " + std::string(p->name()) + " failed to initialise: " + r.error());
  }
  if (auto r = app->init_gtk(); !r) return std::unexpected(r.error());
  for (const auto& w : app->context_.windows) {
    if (auto r = app->create_window(w); !r) return std::unexpected(r.error());
  }
  return app;
}

// The constructing thread is recorded as the main thread, so build must be called on the thread
// that will later call run.
Application::Application(Context context, std::vector<std::shared_ptr<Plugin>> plugins, InvokeHandler invoke,
                         std::function<void(Application&)> setup)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      invoke_(std::move(invoke)),
      setup_(std::move(setup)),
      main_thread_(std::this_thread::get_id()) {}

Application::~Application() = default;

std::shared_ptr<Application> Application::current() {
  std::lock_guard lock(g_current_mutex);
  return current_slot().lock();
}

Outcome Application::init_gtk() {
  // The program talks X11 throughout (key grabs, XTest, capture).
  gdk_set_allowed_backends("x11");
  (void)prepare_web_renderer();
  // The check variant returns false where gtk_init would end the process, so the caller gets an
  // error text. Both messages begin with kNoDisplayError; the second adds the display name that
  // could not be opened, such as :1.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (env_or_empty("DISPLAY").empty())
      return std::unexpected(std::string(kNoDisplayError) + ": DISPLAY is not set");
    return std::unexpected(std::string(kNoDisplayError) + " " + env_or_empty("DISPLAY"));
  }
  // Done once per process. A second Application reuses this context, including folders derived
  // from the first one's identifier.
  if (!g_web_context) {
    auto data = local_data_dir();
    fs::path base = data ? *data / "webview" : fs::temp_directory_path() / "murmex-webview";
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    // An XDG_CACHE_HOME that is set but empty counts as unset. With the value /c and an empty
    // identifier, the cache becomes /c/murmex/webview.
    fs::path cache = (cache_home && *cache_home) ? fs::path(cache_home)
                                                 : fs::path(env_or_empty("HOME")) / ".cache";
    cache = cache / (context_.identifier.empty() ? "murmex" : context_.identifier) / "webview";
    // In a stand-in WebKit would keep nothing worth keeping, and its network
    // process goes on writing there after the stand-in is removed at quit:
    // it keeps its storage in memory instead.
    const bool in_stand_in = stand_ins::within_ours(base) || stand_ins::within_ours(cache);
    // Private before WebKit writes into them: its files get the default
    // modes. The cache's parent is our own folder under the cache root.
    for (const fs::path& dir : {base, cache.parent_path(), cache}) {
      if (in_stand_in) break;
      std::error_code ec;
      fs::create_directories(dir, ec);
      // An existing folder is not an error for create_directories, so folders from earlier runs
      // are made private as well. A folder that could not be created is skipped and start-up goes
      // on.
      if (!ec) ::chmod(dir.c_str(), 0700);
    }
    WebKitWebsiteDataManager* manager =
        in_stand_in ? webkit_website_data_manager_new_ephemeral()
                    : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr);
    g_web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Has to be set before the context starts its first web process, so it is done here, ahead of
    // any window.
    webkit_web_context_set_sandbox_enabled(g_web_context, TRUE);
    webkit_web_context_set_cache_model(g_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(g_web_context, "murmex", serve_scheme, nullptr, nullptr);
    std::string language = OsPlugin::locale();
    // The list has no length argument; the null pointer marks its end.
    const gchar* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(g_web_context, languages);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "murmex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "murmex");
  }
  return {};
}

// ---- Loop --------------------------------------------------------------------------

void Application::run_setup() {
  if (setup_done_) return;
  // Set before the call, so a set-up that leads back here does not run a second time.
  setup_done_ = true;
  if (setup_) setup_(*this);
}

namespace {

// GLib calls this from the main loop and not inside the signal handler, so locking, logging and
// GTK calls are allowed. Returning CONTINUE keeps the watch in place, so a repeated signal comes
// here again and does not kill the process while it is still closing.
gboolean on_quit_signal(gpointer data) {
  const int sig = GPOINTER_TO_INT(data);
  diag(1, "quit_signal", {{"signal", sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP"}});
  if (auto app = Application::current()) app->exit(0);
  return G_SOURCE_CONTINUE;
}

// Leaves the loop once the clipboard is handed over.
void leave_main_loop() {
  hand_over_clipboard(Application::kClipboardHandOver, [](bool) {
    // The loop is left whether or not the hand-over succeeded. The level is 0 when exit was called
    // before gtk_main, for example during set-up; there is no loop to quit then, and run skips it
    // by checking exiting_.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace

int Application::run(std::function<void(Application&, RunEvent)> run_event) {
  // Logging out sends SIGTERM: the normal quit gives back what we hold.
  // Watched before the set-up, so an early signal waits for the loop.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, GINT_TO_POINTER(sig));
  run_setup();
  if (run_event) run_event(*this, RunEvent::Ready);
  // exit may have been called in the set-up or in the Ready handler, in which case the loop is not
  // entered. The Exit event is sent either way, so clean-up can rely on it.
  if (!exiting_) gtk_main();
  if (run_event) run_event(*this, RunEvent::Exit);
  return exit_code_.load();
}

// Can be called from any thread and more than once. Each call stores its code, but only the first
// starts the shutdown: exit(0) followed by exit(3) before the loop has ended makes run return 3.
void Application::exit(int code) {
  exit_code_ = code;
  if (exiting_.exchange(true)) return;
  if (is_main_thread()) {
    leave_main_loop();
  } else {
    // Quitting GTK belongs on the main thread, so the step is queued there. The high priority puts
    // it ahead of work waiting from run_on_main.
    g_idle_add_full(G_PRIORITY_HIGH,
                    [](gpointer) -> gboolean {
                      leave_main_loop();
                      return G_SOURCE_REMOVE;
                    },
                    nullptr, nullptr);
  }
}

bool Application::exiting() const { return exiting_.load(); }

// Queues even when called on the main thread, so fn does not run before this returns from there.
// Success means that fn was queued, not that it has run. Once exiting has begun, new work is
// refused.
Outcome Application::run_on_main(std::function<void()> fn) {
  if (exiting_) return std::unexpected(std::string("the event loop has ended"));
  auto* boxed = new std::function<void()>(std::move(fn));
  // The boxed function is freed by the destroy callback, not after the call, so it is also
  // released when the source is removed without having run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

Outcome Application::run_on_main_sync(std::function<void()> fn) {
  // Queueing here would make the main thread wait for work that only it can do, so fn runs
  // directly.
  if (is_main_thread()) {
    fn();
    return {};
  }
  // std::function needs a callable that can be copied and a promise cannot be, so it is held by a
  // shared pointer.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  auto queued = run_on_main([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  if (!queued) return queued;
  // The caller is blocked until the main loop gets to fn, so it must not hold a lock that the main
  // thread may want. In return, fn may capture the caller's locals by reference, as the methods
  // below do.
  future.wait();
  return {};
}

// Checks the condition before the time, so a timeout of 0 still succeeds if pred already holds. It
// runs the default main context itself, dispatching pending events between checks, and naps 2 ms
// when there were none. A slow callback can carry it past the deadline.
bool Application::iterate_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// ---- Windows -------------------------------------------------------------------------

std::expected<std::shared_ptr<WebviewWindow>, std::string> Application::create_window(WindowConfig config) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (get_window(config.label))
    return std::unexpected("a window with the label `" + config.label + "` already exists");
  if (!g_web_context) return std::unexpected(std::string("the web view context is not initialised"));
  auto window = std::shared_ptr<WebviewWindow>(new WebviewWindow(*this, std::move(config)));
  // build does its GTK work on the main thread. The list lock is not held meanwhile, since code
  // running there may look up windows, and the window joins the list only after it is built, so
  // get_window does not return a half-built one.
  auto built = run_on_main_sync([&] { window->build(); });
  if (!built) return std::unexpected(built.error());
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(window);
  }
  return window;
}

// Drops the list's reference only; a window that someone else still holds lives on. An unknown
// label changes nothing.
void Application::forget_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

std::shared_ptr<WebviewWindow> Application::get_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

// Returns a copy of the list, so callers can loop over it without the lock while windows come and
// go.
std::vector<std::shared_ptr<WebviewWindow>> Application::windows() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

// ---- Displays ------------------------------------------------------------------------

std::expected<std::vector<Monitor>, std::string> Application::available_monitors() {
  // Starts out as the error, so an early return inside the task reports no display. The separate
  // result r tells whether the task could be queued at all. The next two methods follow the same
  // pattern.
  std::expected<std::vector<Monitor>, std::string> out = std::unexpected(std::string("no display"));
  auto r = run_on_main_sync([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    std::vector<Monitor> list;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) list.push_back(monitor_from_gdk(m));
    out = std::move(list);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Three outcomes: an error without a display, an empty optional when there are no monitors, or the
// monitor.
std::expected<std::optional<Monitor>, std::string> Application::primary_monitor() {
  std::expected<std::optional<Monitor>, std::string> out = std::unexpected(std::string("no display"));
  auto r = run_on_main_sync([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // X servers without a RandR primary output: the first monitor serves.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    out = m ? std::optional<Monitor>(monitor_from_gdk(m)) : std::nullopt;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::pair<double, double>, std::string> Application::cursor_position() {
  std::expected<std::pair<double, double>, std::string> out = std::unexpected(std::string("no pointer device"));
  auto r = run_on_main_sync([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    // Left in GDK's logical units, whereas monitor_from_gdk multiplies by the scale. At scale 2, a
    // pointer at 100, 50 lies at 200, 100 in a Monitor's terms.
    out = std::make_pair(x, y);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// ---- Events --------------------------------------------------------------------------

Outcome Application::emit_all(std::string_view event, const Json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  for (const auto& w : windows()) {
    if (auto r = w->emit(event, text); !r) return r;
  }
  return {};
}

// ---- Bridge --------------------------------------------------------------------------

void Application::handle_invoke(InvokeRequest request, Responder responder) {
  if (request.command.starts_with("plugin:")) {
    // The prefix has 7 characters. For plugin:event|emit the rest is event|emit with the bar at 5,
    // giving plug-in event and command emit. Without a bar, the whole rest is the plug-in name and
    // the command is empty.
    std::string_view rest = std::string_view(request.command).substr(7);
    auto bar = rest.find('|');
    std::string_view plugin_name = rest.substr(0, bar);
    std::string_view cmd = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    // A plug-in's failure is the caller's error answer, never the program's end.
    std::optional<InvokeResult> answer;
    try {
      answer = builtin_command(plugin_name, cmd, request);
      for (auto& p : plugins_) {
        // A built-in answer makes the loop pass over all plug-ins, so a plug-in cannot replace a
        // built-in command.
        if (answer || p->name() != plugin_name) continue;
        if (p->command_async(*this, cmd, request.args, responder)) return;
        answer = p->command(*this, cmd, request.args);
        break;
      }
    } catch (const std::exception& e) {
      answer = std::unexpected("Command " + request.command + " failed: " + e.what());
    } catch (...) {
      answer = std::unexpected("Command " + request.command + " failed");
    }
    responder(answer ? std::move(*answer) : std::unexpected("Command " + request.command + " not found"));
    return;
  }
  if (invoke_ && invoke_(request, responder)) return;
  responder(std::unexpected("Command " + request.command + " not found"));
}

// An empty optional means that the command is not built in and the search goes on; an error inside
// the optional is a final answer.
std::optional<InvokeResult> Application::builtin_command(std::string_view plugin, std::string_view cmd,
                                                       const InvokeRequest& request) {
  const Json& args = request.args;
  if (plugin == "event" && cmd == "emit") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return std::unexpected(std::string("invalid args `event` for command `emit`: expected a string"));
    // A missing payload is sent as null, and the event goes to all windows, including the one that
    // asked.
    auto r = emit_all(args["event"].get<std::string>(), args.contains("payload") ? args["payload"] : Json(nullptr));
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  }
  if (plugin == "window" && cmd == "set_shape") {
    // The window is the one that sent the request, not one named in the arguments, so a page can
    // shape only its own window.
    auto window = get_window(request.window_label);
    if (!window) return std::unexpected(std::string("window not found"));
    auto r = window->set_shape_from_page(args);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  }
  if (plugin == "window" && cmd == "start_dragging") {
    auto window = get_window(request.window_label);
    if (!window) return std::unexpected(std::string("window not found"));
    auto r = run_on_main_sync([&] {
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      // Without a pointer device or a GTK window there is nothing to drag; the page still gets the
      // null answer.
      if (!pointer || !window->gtk_window()) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // 1 is the primary mouse button. The request comes from the page without an X event, so
      // there is no event time to give and GDK_CURRENT_TIME stands in.
      gtk_window_begin_move_drag(GTK_WINDOW(window->gtk_window()), 1, x, y, GDK_CURRENT_TIME);
    });
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  }
  return std::nullopt;
}

// ---- Tray ----------------------------------------------------------------------------

std::expected<std::shared_ptr<TrayIcon>, std::string> Application::add_tray(TrayConfig config) {
  if (tray_by_id(config.id)) return std::unexpected("a tray icon with the id `" + config.id + "` already exists");
  // A placeholder that create's own result replaces once the task runs. If queueing fails, the
  // error comes from r.
  std::expected<std::shared_ptr<TrayIcon>, std::string> out = std::unexpected(std::string("not run"));
  auto r = run_on_main_sync([&] { out = TrayIcon::create(std::move(config), (runtime_dir() / "tray").string()); });
  if (!r) return std::unexpected(r.error());
  if (out) {
    std::lock_guard lock(tray_mutex_);
    trays_.push_back(*out);
  }
  return out;
}

std::shared_ptr<TrayIcon> Application::tray_by_id(std::string_view id) const {
  std::lock_guard lock(tray_mutex_);
  for (const auto& t : trays_)
    if (t->id() == id) return t;
  return nullptr;
}

// ---- Paths ---------------------------------------------------------------------------

std::expected<fs::path, std::string> Application::local_data_dir() const {
  std::string id = context_.identifier.empty() ? "murmex" : context_.identifier;
  std::string xdg = env_or_empty("XDG_DATA_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / id;
  std::string home = env_or_empty("HOME");
  if (home.empty()) return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
  return fs::path(home) / ".local/share" / id;
}

fs::path Application::runtime_dir() const {
  std::string id = context_.identifier.empty() ? "murmex" : context_.identifier;
  std::string xdg = env_or_empty("XDG_RUNTIME_DIR");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / id;
  // Not the data folder: it may be a stand-in of this process's own, and the
  // single-instance lock must be where every copy of this user looks.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || !tmp.is_absolute()) tmp = "/tmp";
  // The user id keeps users apart in a shared temporary folder: user 1000 with an empty identifier
  // gets murmex-1000.
  return tmp / (id + "-" + std::to_string(::getuid()));
}

std::expected<fs::path, std::string> Application::resource_dir() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program's location: " + ec.message());
  std::string id = context_.identifier.empty() ? "murmex" : context_.identifier;
  // Installed: <prefix>/bin/murmex -> <prefix>/share/murmex; build tree: next to the binary.
  fs::path installed = exe.parent_path().parent_path() / "share" / id;
  // For /usr/bin/murmex this tests /usr/share/murmex. The overload with ec does not throw, so a
  // folder that cannot be examined counts as absent and the binary's own folder is used.
  if (fs::is_directory(installed, ec)) return installed;
  return exe.parent_path();
}

}  // namespace murmex::fw
