/*
 * Builds a GTK window around a WebKit view and carries calls, events and window operations between
 * the page and the program. A page call arrives as a script message, is checked, goes to
 * Application::handle_invoke, and its reply is queued back to the main thread. Events go the other
 * way through emit, which may hold them while the window is hidden. Window operations hop to the
 * main thread and check destroyed_ there before touching a widget, because the object can outlive
 * its GTK window. build() has to run before any of them, since it sets window_ and view_.
 */
#include "framework/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/application.h"
#include "framework/bridge.h"
#include "framework/gtk_internal.h"
#include "framework/plugins.h"
#include "utils/json_input.h"

namespace murmex::fw {

namespace {

// Above the largest call any page makes (a dictionary import).
constexpr size_t kMaxCallBytes = 32 * 1024 * 1024;

// Runs f on the main thread and hands back its result.
template <typename F>
auto on_main(Application& app, F f) -> decltype(f()) {
  using R = decltype(f());
  // The result sits in an optional so that "queued but never run" can be told from a real answer.
  // f and out are captured by reference, so run_on_main_sync has to be finished with the closure
  // when it returns. R must be an expected with a string error, as both failure paths build one.
  std::optional<R> out;
  auto queued = app.run_on_main_sync([&] { out.emplace(f()); });
  if (!queued) return R(std::unexpected(queued.error()));
  if (!out) return R(std::unexpected(std::string("the main thread did not run the window operation")));
  return std::move(*out);
}

std::string destroyed_error() { return "the window has been destroyed"; }

// A web view of its own starts a web process of its own (170-250 MB): each
// later view is created related to a living earlier one and shares its
// process. Weak: cleared when that view goes.
WebKitWebView* g_process_owner = nullptr;

}  // namespace

std::string page_url(const std::string& page) {
  std::string p = page;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  return "murmex://localhost/" + p;
}

// label_ is declared before config_ and so is initialised first, which lets it copy the label
// before config is moved from. No GTK object exists yet; build() creates them.
WebviewWindow::WebviewWindow(Application& app, WindowConfig config)
    : app_(app), label_(config.label), config_(std::move(config)) {}

WebviewWindow::~WebviewWindow() = default;

// A page whose process keeps dying is reloaded later each time; past a few
// crashes in a minute the window shows why instead of trying forever.
void WebviewWindow::on_web_process_terminated(int reason) {
  constexpr size_t kMaxReloads = 3;
  const auto now = std::chrono::steady_clock::now();
  // Crashes older than a minute drop out before the new one is added, so the count covers a
  // sliding minute and a page that recovers starts again with the shortest delay.
  std::erase_if(crashes_, [&](auto t) { return now - t > std::chrono::minutes(1); });
  crashes_.push_back(now);
  diag(3, "web_process_terminated",
       {{"window", label_}, {"reason", std::to_string(reason)}, {"recent_crashes", std::to_string(crashes_.size())}});
  // Crashes one to three within the minute each get a reload; the fourth takes this branch.
  if (crashes_.size() > kMaxReloads) {
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "it was ended"
                                                                        : "it crashed";
    std::string html =
        "<!doctype html><meta charset=\"utf-8\"><title>murmex</title>"
        "<body style=\"font-family:sans-serif;padding:2em\"><h1>murmex</h1><p id=\"reason\">"
        "This window's page stopped " + std::to_string(crashes_.size()) + " times in a minute (" + why +
        "), so it is not reloaded again. Restart murmex to try again.</p></body>";
    // No base address: the page is not one of ours and cannot call the backend.
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
    return;
  }
  // The timer holds the view weakly: a window closed during the delay is neither kept alive nor
  // touched.
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, view_);
  // The delay doubles with each recent crash: 500 ms for the first, 1000 for the second, 2000 for
  // the third. crashes_ holds at least the entry just added, so the shift count is never negative.
  const guint delay_ms = 500u << (crashes_.size() - 1);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      +[](gpointer data) -> gboolean {
        // g_weak_ref_get returns a strong reference or null, hence the unref once the reload has
        // been asked for.
        if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
          webkit_web_view_reload(view);
          g_object_unref(view);
        }
        return G_SOURCE_REMOVE;
      },
      weak, +[](gpointer data) {
        // Runs when the source is removed, whether or not it fired, so the weak reference is freed
        // on both paths.
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        delete static_cast<GWeakRef*>(data);
      });
}

// Copies the handler list under the lock and calls the copies without it, so a handler may
// register another one without deadlocking; the new one first sees the next event. All handlers
// share one event object, so a single prevent_close() holds whatever the later handlers do.
void WebviewWindow::dispatch_event(WindowEvent& event) {
  std::vector<std::function<void(WindowEvent&)>> handlers;
  {
    std::lock_guard lock(handler_mutex_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h(event);
}

void WebviewWindow::on_window_event(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(handler_mutex_);
  handlers_.push_back(std::move(handler));
}

void WebviewWindow::build() {
  auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = win;
  // Takes a reference of our own, so window_ stays a valid pointer even after GTK has destroyed
  // the widget.
  g_object_ref_sink(win);
  auto* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, config_.title.c_str());
  gtk_window_set_role(gw, label_.c_str());
  gtk_window_set_resizable(gw, config_.resizable);
  gtk_window_set_decorated(gw, config_.decorations);
  gtk_window_set_keep_above(gw, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, config_.skip_taskbar);
  gtk_window_set_focus_on_map(gw, config_.focused);
  if (config_.visible_on_all_workspaces) gtk_window_stick(gw);
  if (config_.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(gw, static_cast<int>(config_.width), static_cast<int>(config_.height));
  // One limit is enough to set the hints; the missing side becomes 0. A min_width of 300 alone
  // gives a minimum of 300 by 0.
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width.value_or(0));
    hints.min_height = static_cast<int>(config_.min_height.value_or(0));
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (gdk_screen_is_composited(screen)) {
      // The visual has to be chosen before the window is realised at the end of build(); it cannot
      // change afterwards.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
    } else {
      // Without a compositor an RGBA window shows black where it is clear.
      shaped_ = true;
      diag(1, "window_shaped-no_compositor", {{"window", label_}});
    }
  }

  auto* ucm = webkit_user_content_manager_new();
  // Injected at document start, so the bridge is in place before the page's own scripts run, and
  // only in the top frame.
  auto* script = webkit_user_script_new(bridge_script(OsPlugin::locale()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The name has to match the "::murmex" detail of the signal connected below, or the page's
  // messages would reach no handler. The null world name means the page's own script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "murmex", nullptr);

  // A related view takes its web context from the view it is related to
  // (WebKit refuses both at once), which is the shared context too.
  view_ = WEBKIT_WEB_VIEW(g_process_owner
                              ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", g_process_owner,
                                             "user-content-manager", ucm, nullptr)
                              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_web_context(),
                                             "user-content-manager", ucm, nullptr));
  // The view keeps its own reference, so ucm is still valid for the signal connection further
  // down.
  g_object_unref(ucm);
  // The first view becomes the owner. When it is destroyed GLib sets the pointer back to null, and
  // the next window built starts a new process and takes over the role.
  if (!g_process_owner) {
    g_process_owner = view_;
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&g_process_owner));
  }
  // GTK sizes a window that is not resizable from its content's request and not from the default
  // size, so the view has to ask for the configured size itself.
  if (!config_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config_.width),
                                                      static_cast<int>(config_.height));
  // The view paints an opaque background by default, which would cover the window's transparency.
  // A shaped window keeps an opaque one.
  if (config_.transparent && !shaped_) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Development: the inspector and the pages' console on stdout.
  bool devtools = std::getenv("MURMEX_DEVTOOLS") != nullptr;
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Page -> backend.
  g_signal_connect(ucm, "script-message-with-reply-received::murmex",
                   MURMEX_CB(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     // The page's address is read for each call, so the check follows the view as
                     // it navigates.
                     const char* uri = webkit_web_view_get_uri(self->view_);
                     // Replies at once on the main thread for calls that fail before they reach a
                     // command. Returning TRUE afterwards tells WebKit that the message has been
                     // handled.
                     auto answer_now = [&](const std::expected<Json, std::string>& r) {
                       JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(value), reply_json(r).c_str());
                       webkit_script_message_reply_return_value(reply, v);
                       g_object_unref(v);
                     };
                     if (!uri || !is_trusted_page(uri)) {
                       diag(2, "ipc_call_refused-untrusted_page", {{"uri", uri ? uri : ""}});
                       answer_now(std::unexpected(std::string("calls are accepted only from the application's pages")));
                       return TRUE;
                     }
                     char* text = jsc_value_to_json(value, 0);
                     // Refused before parsing: the main thread must not spend seconds on one call.
                     if (text && std::strlen(text) > kMaxCallBytes) {
                       g_free(text);
                       answer_now(std::unexpected("call larger than " + std::to_string(kMaxCallBytes) + " bytes"));
                       return TRUE;
                     }
                     // A null text is parsed as JSON null, which then fails the object check below
                     // and is answered as a malformed call.
                     auto parsed = json_input::parse<Json>(text ? text : "null");
                     g_free(text);
                     if (!parsed) {
                       answer_now(std::unexpected("malformed call: " + parsed.error()));
                       return TRUE;
                     }
                     Json message = std::move(*parsed);
                     if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
                       answer_now(std::unexpected(std::string("malformed call")));
                       return TRUE;
                     }
                     InvokeRequest req;
                     req.command = message["cmd"].get<std::string>();
                     // Missing args become an empty object, so a command without parameters need
                     // not send any.
                     req.args = message.contains("args") ? message["args"] : Json::object();
                     // The label comes from this window and not from the message, so the command
                     // sees which window really made the call.
                     req.window_label = self->label_;
                     req.issued = call_issued(message);

                     // The reply may come from any thread; it is sent on the main thread, once.
                     struct Pending {
                       // Holds the reply and its script context for as long as the command runs,
                       // which may be well after this signal handler has returned. Both references
                       // are dropped when the last copy of the responder and of the queued closure
                       // is gone.
                       WebKitScriptMessageReply* reply;
                       JSCContext* context;
                       std::atomic<bool> answered{false};
                       ~Pending() {
                         webkit_script_message_reply_unref(reply);
                         g_object_unref(context);
                       }
                     };
                     auto pending = std::make_shared<Pending>();
                     pending->reply = webkit_script_message_reply_ref(reply);
                     pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
                     Application& app = self->app_;
                     // The application is captured by reference, so it has to outlive every
                     // responder it is given.
                     Responder responder = [pending, &app](InvokeResult result) {
                       // exchange returns the earlier value: the first caller gets false and goes
                       // on, while any later one gets true and stops, even when two threads answer
                       // together.
                       if (pending->answered.exchange(true)) return;
                       // The result is serialised on the answering thread, which leaves the main
                       // thread only the conversion to a script value and the sending.
                       auto text = std::make_shared<std::string>(reply_json(result));
                       (void)app.run_on_main([pending, text] {
                         JSCValue* v = jsc_value_new_from_json(pending->context, text->c_str());
                         webkit_script_message_reply_return_value(pending->reply, v);
                         g_object_unref(v);
                       });
                     };
                     app.handle_invoke(std::move(req), std::move(responder));
                     return TRUE;
                   }),
                   this);

  // Only the application's own pages are loaded; no pop-ups.
  g_signal_connect(view_, "decide-policy",
                   MURMEX_CB(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // Responses are left to WebKit's default handling. The two remaining types,
                     // navigation and new window, both carry a navigation decision, which the cast
                     // below relies on.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                     std::string_view uri = webkit_uri_request_get_uri(request);
                     // A request for a new window fails the type test and is refused even for one
                     // of the application's pages. about:blank has to pass because HTML loaded
                     // without a base address, like the crash notice, uses it.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         (is_trusted_page(uri) || uri == "about:blank"))
                       return FALSE;
                     diag(2, "navigation_refused", {{"uri", std::string(uri)}});
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", MURMEX_CB(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<WebviewWindow*>(data);
                     // Reset at the start of each load, so after a reload or navigate
                     // page_loaded() speaks of the new document.
                     if (event == WEBKIT_LOAD_STARTED) self->page_loaded_ = false;
                     if (event == WEBKIT_LOAD_FINISHED) {
                       self->page_loaded_ = true;
                       diag(0, "page_loaded", {{"window", self->label_}});
                     }
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   MURMEX_CB(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<WebviewWindow*>(data)->on_web_process_terminated(static_cast<int>(reason));
                   }),
                   this);

  g_signal_connect(win, "delete-event", MURMEX_CB(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     // A close request is put to the handlers first. If one prevents it, TRUE
                     // stops GTK from destroying the window and nothing here changes.
                     WindowEvent ev{WindowEventKind::CloseRequested};
                     self->dispatch_event(ev);
                     if (ev.close_prevented) return TRUE;
                     // Set before the application forgets the window, so operations and events
                     // already queued find the flag and leave the widgets alone.
                     self->destroyed_ = true;
                     self->app_.forget_window(self->label_);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "show", MURMEX_CB(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<WebviewWindow*>(data);
                     // Hooked to the signal and not to show(), so held events go out whichever
                     // call makes the window visible.
                     if (!self->destroyed_ && self->view_) self->deliver_held();
                   }),
                   this);
  g_signal_connect(win, "focus-in-event", MURMEX_CB(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     WindowEvent ev{WindowEventKind::Focused};
                     static_cast<WebviewWindow*>(data)->dispatch_event(ev);
                     // FALSE lets GTK go on with its own focus handling; the same holds for
                     // focus-out below.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "focus-out-event", MURMEX_CB(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     WindowEvent ev{WindowEventKind::Unfocused};
                     static_cast<WebviewWindow*>(data)->dispatch_event(ev);
                     return FALSE;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Loading starts only after the handlers are connected, so no early load signal, policy decision
  // or page call is missed.
  webkit_web_view_load_uri(view_, page_url(config_.page).c_str());
  // Realising creates the native window even when the configuration keeps it hidden, so
  // native_handle() and xid() work before the first show.
  gtk_widget_realize(win);
  if (config_.visible) {
    // Presenting also asks for the keyboard focus, while a plain show only maps the window.
    if (config_.focused)
      gtk_window_present(gw);
    else
      gtk_widget_show(win);
  }
}

Outcome WebviewWindow::show() {
  return on_main(app_, [&]() -> Outcome {
    // Tested inside the closure, on the main thread where the flag is set, so the window cannot
    // close between the test and the GTK call. The other operations follow the same pattern.
    if (destroyed_) return std::unexpected(destroyed_error());
    gtk_widget_show(window_);
    return {};
  });
}

Outcome WebviewWindow::hide() {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    gtk_widget_hide(window_);
    return {};
  });
}

Outcome WebviewWindow::unminimize() {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

// Draws the rectangles into a one-bit mask, turns the mask into a region and applies it to both
// drawing and input, so clicks outside the shape go to whatever lies behind. With no usable
// rectangle the region is empty and nothing of the window shows.
Outcome WebviewWindow::set_shape(const std::vector<RoundedRect>& rects) {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    int w = 0, h = 0;
    // The mask has the window's default size, at least 1 by 1.
    gtk_window_get_default_size(GTK_WINDOW(window_), &w, &h);
    w = std::max(w, 1);
    h = std::max(h, 1);
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
    cairo_t* cr = cairo_create(mask);
    for (const auto& rect : rects) {
      // Both edges are clamped separately, so a rectangle reaching outside is cut, not moved: x =
      // -10 with width 50 covers 0 to 40. One that is entirely outside ends up empty and is
      // skipped.
      const int x0 = std::clamp(rect.x, 0, w), y0 = std::clamp(rect.y, 0, h);
      const int x1 = std::clamp(rect.x + std::max(rect.width, 0), 0, w);
      const int y1 = std::clamp(rect.y + std::max(rect.height, 0), 0, h);
      if (x1 <= x0 || y1 <= y0) continue;
      // The radius is limited to half the shorter side, or the corner arcs would overlap: a 40 by
      // 20 rectangle with radius 30 gets 10.
      const double r = std::clamp(rect.radius, 0, std::min(x1 - x0, y1 - y0) / 2);
      // Starts a fresh outline, without which cairo would draw a line from the previous rectangle
      // to this one's first arc.
      cairo_new_sub_path(cr);
      cairo_arc(cr, x1 - r, y0 + r, r, -G_PI / 2, 0);
      cairo_arc(cr, x1 - r, y1 - r, r, 0, G_PI / 2);
      cairo_arc(cr, x0 + r, y1 - r, r, G_PI / 2, G_PI);
      cairo_arc(cr, x0 + r, y0 + r, r, G_PI, 3 * G_PI / 2);
      cairo_close_path(cr);
    }
    // One fill covers all outlines. They run in the same direction, so under cairo's default
    // winding rule overlapping areas stay filled and the result is a union.
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    cairo_surface_destroy(mask);
    gtk_widget_shape_combine_region(window_, region);
    gtk_widget_input_shape_combine_region(window_, region);
    cairo_region_destroy(region);
    return {};
  });
}

Outcome WebviewWindow::set_shape_colour(unsigned rgb) {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    // Splits the colour into bytes and scales each to the range 0 to 1: 0x336699 gives 0.2, 0.4
    // and 0.6, always fully opaque.
    GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &colour);
    GtkStyleContext* style = gtk_widget_get_style_context(window_);
    // The style provider is stored on the window and reused, so a new colour replaces the old rule
    // and providers do not pile up with each call.
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window_), "murmex-shape-css"));
    if (!provider) {
      provider = gtk_css_provider_new();
      gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      // Hands our reference to the window, which releases it when its data is cleared; the style
      // context holds its own.
      g_object_set_data_full(G_OBJECT(window_), "murmex-shape-css", provider, g_object_unref);
    }
    char css[64];
    // The mask keeps the colour to six hex digits, so the rule is always 37 characters long and
    // fits the buffer.
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }", rgb & 0xffffff);
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    return {};
  });
}

Outcome WebviewWindow::set_rounded_shape(int x, int y, int width, int height, int radius, unsigned rgb) {
  // set_shape would skip an empty rectangle and leave the window with no visible area, so it is
  // refused here before anything changes.
  if (width <= 0 || height <= 0) return std::unexpected(std::string("empty shape"));
  if (auto r = set_shape({RoundedRect{x, y, width, height, radius}}); !r) return r;
  return set_shape_colour(rgb);
}

// Checks the whole call before acting: one bad rectangle rejects the list and the present shape
// stays. The checks come before the shaped_ test, so a malformed call is an error on an unshaped
// window too.
std::expected<bool, std::string> WebviewWindow::set_shape_from_page(const Json& args) {
  const Json* rects = args.is_object() && args.contains("rects") ? &args["rects"] : nullptr;
  if (!rects || !rects->is_array())
    return std::unexpected(std::string("invalid args `rects` for command `set_shape`: expected an array"));
  if (rects->size() > kMaxShapeRects)
    return std::unexpected("invalid args `rects` for command `set_shape`: more than " +
                           std::to_string(kMaxShapeRects) + " rectangles");
  std::vector<RoundedRect> out;
  for (const auto& r : *rects) {
    auto field = [&](const char* name) -> std::optional<int> {
      // r is const, so indexing a key that is not there would be undefined; contains has to come
      // first.
      if (!r.is_object() || !r.contains(name) || !r[name].is_number()) return std::nullopt;
      const double v = r[name].get<double>();
      if (!std::isfinite(v)) return std::nullopt;
      // Clamping before the conversion keeps huge numbers within int and leaves room to add
      // position and size later: 1e12 becomes 100000, and 12.5 rounds to 13.
      return static_cast<int>(std::lround(std::clamp(v, -1e5, 1e5)));
    };
    auto x = field("x"), y = field("y"), w = field("width"), h = field("height");
    if (!x || !y || !w || !h)
      return std::unexpected(std::string(
          "invalid args `rects` for command `set_shape`: each needs numbers x, y, width and height"));
    // The radius alone is optional; a missing or non-numeric one gives square corners.
    out.push_back({*x, *y, *w, *h, field("radius").value_or(0)});
  }
  if (!shaped_) return false;
  if (auto r = set_shape(out); !r) return std::unexpected(r.error());
  // Set only once the shape is applied, so a failed call does not displace the program's default
  // shape.
  shape_from_page_ = true;
  return true;
}

Outcome WebviewWindow::minimize() {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  });
}

Outcome WebviewWindow::set_focus() {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // Window managers may ignore a focus request with an old or missing timestamp, so on X11 the
    // server is asked for its present time.
    guint32 when = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), when);
    return {};
  });
}

Outcome WebviewWindow::show_without_focus() {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    gtk_widget_show(window_);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
    return {};
  });
}

Outcome WebviewWindow::raise() {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return std::unexpected(std::string("the window is not realised"));
    gdk_window_raise(gdk);
    return {};
  });
}

std::expected<bool, std::string> WebviewWindow::is_visible() {
  return on_main(app_, [&]() -> std::expected<bool, std::string> {
    if (destroyed_) return std::unexpected(destroyed_error());
    // This is GTK's own shown flag, so a minimised window still counts as visible; is_minimized()
    // tells the two apart.
    return static_cast<bool>(gtk_widget_get_visible(window_));
  });
}

std::expected<bool, std::string> WebviewWindow::is_minimized() {
  return on_main(app_, [&]() -> std::expected<bool, std::string> {
    if (destroyed_) return std::unexpected(destroyed_error());
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window that is not realised yet counts as not minimised and is no error.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::expected<PhysicalPosition, std::string> WebviewWindow::outer_position() {
  return on_main(app_, [&]() -> std::expected<PhysicalPosition, std::string> {
    if (destroyed_) return std::unexpected(destroyed_error());
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    int s = gtk_widget_get_scale_factor(window_);
    // GTK works in logical pixels, so the position is multiplied by the scale factor: 50 at scale
    // 2 is reported as 100.
    return PhysicalPosition{x * s, y * s};
  });
}

Outcome WebviewWindow::set_outer_position(PhysicalPosition p) {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    int s = std::max(1, gtk_widget_get_scale_factor(window_));
    // The division drops the remainder: at scale 2 a request for x = 101 moves the window to
    // logical 50, which outer_position() reads back as 100.
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
    return {};
  });
}

std::expected<PhysicalSize, std::string> WebviewWindow::inner_size() {
  return on_main(app_, [&]() -> std::expected<PhysicalSize, std::string> {
    if (destroyed_) return std::unexpected(destroyed_error());
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    int s = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  });
}

std::expected<double, std::string> WebviewWindow::scale_factor() {
  return on_main(app_, [&]() -> std::expected<double, std::string> {
    if (destroyed_) return std::unexpected(destroyed_error());
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}

std::expected<std::optional<Monitor>, std::string> WebviewWindow::current_monitor() {
  return on_main(app_, [&]() -> std::expected<std::optional<Monitor>, std::string> {
    if (destroyed_) return std::unexpected(destroyed_error());
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return std::unexpected(std::string("the window is not realised"));
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    // No monitor is a successful answer with an empty optional, distinct from the errors above.
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_from_gdk(m));
  });
}

std::expected<GdkWindow*, std::string> WebviewWindow::native_handle() {
  return on_main(app_, [&]() -> std::expected<GdkWindow*, std::string> {
    if (destroyed_) return std::unexpected(destroyed_error());
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return std::unexpected(std::string("the window is not realised"));
    // The pointer is borrowed: no reference is taken, so it is good only while the window stays
    // realised.
    return gdk;
  });
}

unsigned long WebviewWindow::xid() {
  auto h = native_handle();
  if (!h || !GDK_IS_X11_WINDOW(*h)) return 0;
  return GDK_WINDOW_XID(*h);
}

Outcome WebviewWindow::emit(std::string_view event, const std::string& payload_json) {
  // The queued closure owns a share of the window, so it can still run after the caller has let
  // go. The window must already be held by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  return app_.run_on_main([self, event = std::string(event), payload_json] {
    if (self->destroyed_ || !self->view_) return;
    if (self->app_.held_while_hidden(event) && !gtk_widget_get_visible(self->window_)) {
      // A repeated event overwrites its payload but keeps its first place: a=1, b=2, a=3 is later
      // delivered as a=3, then b=2.
      auto it = std::find_if(self->held_.begin(), self->held_.end(), [&](const auto& h) { return h.first == event; });
      if (it != self->held_.end())
        it->second = payload_json;
      else
        self->held_.emplace_back(event, payload_json);
      return;
    }
    self->deliver_held();  // what was held comes first, in order
    self->deliver(event, payload_json);
  });
}

void WebviewWindow::deliver_held() {
  // The list is emptied before anything is sent, so a nested call cannot deliver the same events
  // twice.
  auto held = std::exchange(held_, {});
  for (const auto& [event, payload] : held) deliver(event, payload);
}

void WebviewWindow::deliver(const std::string& event, const std::string& payload_json) {
  // One fixed function with the event as its arguments: the page compiles it
  // once, where a script per event would be compiled (and cached) each time.
  GVariantBuilder args;
  // The dictionary keys become the names of the function's parameters, so they have to match those
  // its body uses. The payload travels as JSON text inside a string.
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // The builder's result is floating and WebKit only reads the arguments
  // (it neither sinks nor frees them): taken and let go here, or every event
  // would keep them (and the serialised copy WebKit reads) for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  const std::string_view body = event_function_body();
  webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()), arguments,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

Outcome WebviewWindow::eval(std::string script) {
  auto self = shared_from_this();
  return app_.run_on_main([self, script = std::move(script)] {
    if (self->destroyed_ || !self->view_) return;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

Outcome WebviewWindow::navigate(const std::string& page) {
  return on_main(app_, [&]() -> Outcome {
    if (destroyed_) return std::unexpected(destroyed_error());
    // Returns once the load has been requested; page_loaded() follows later through the load
    // signals.
    webkit_web_view_load_uri(view_, page_url(page).c_str());
    return {};
  });
}

}  // namespace murmex::fw
