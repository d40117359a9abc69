#pragma once
// A top-level GTK window holding one WebKit web view that shows a page of the
// "murmex://" scheme. Every method may be called from any thread: GTK work is
// carried to the main thread and, for queries, waited for.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkWindow GdkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace murmex::fw {

struct WindowConfig {
  std::string label;
  std::string page = "index.html";  // path inside the asset scheme
  std::string title;
  double width = 800;  // logical pixels (inner size)
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

// A rectangle with rounded corners, in logical pixels of the window.
struct RoundedRect {
  int x = 0, y = 0, width = 0, height = 0, radius = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
  WindowEventKind kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

class Application;

class WebviewWindow : public std::enable_shared_from_this<WebviewWindow> {
 public:
  ~WebviewWindow();
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;

  const std::string& label() const { return label_; }
  const WindowConfig& config() const { return config_; }

  Outcome show();
  Outcome hide();
  Outcome minimize();
  Outcome unminimize();
  Outcome set_focus();
  // Maps and raises the window without asking for the keyboard focus.
  Outcome show_without_focus();
  // Raises an already mapped window (no focus change).
  Outcome raise();
  std::expected<bool, std::string> is_visible();
  std::expected<bool, std::string> is_minimized();

  // Outer top-left corner in physical pixels.
  std::expected<PhysicalPosition, std::string> outer_position();
  Outcome set_outer_position(PhysicalPosition position);
  std::expected<PhysicalSize, std::string> inner_size();
  std::expected<double, std::string> scale_factor();
  // The monitor that holds the window; nothing when it is off every monitor.
  std::expected<std::optional<Monitor>, std::string> current_monitor();

  // The native window; fails while the window is not realised.
  std::expected<GdkWindow*, std::string> native_handle();
  // The X11 window id (0 when not realised or not on X11).
  unsigned long xid();

  // Called on the main thread for every window event; a close request is
  // refused when a handler calls prevent_close().
  void on_window_event(std::function<void(WindowEvent&)> handler);

  // Delivers a backend event to the page (queued on the main thread). While
  // the window is hidden, events the application holds keep only their
  // latest payload until it is shown or another event goes out.
  Outcome emit(std::string_view event, const std::string& payload_json);
  // Runs a script in the page (fire and forget, main thread).
  Outcome eval(std::string script);

  // Loads a page of the asset scheme ("index.html", "pill.html?x=1").
  Outcome navigate(const std::string& page);

  // Main thread only.
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // Main thread only: true once the page's document has finished loading.
  bool page_loaded() const { return page_loaded_.load(); }

  // A transparent window on a screen without a compositor cannot be see-through;
  // it is cut to a shape instead (set_shape).
  bool shaped() const { return shaped_; }
  // Cuts the window (drawing and input) to the union of rounded rectangles in
  // logical pixels, clamped to the window.
  Outcome set_shape(const std::vector<RoundedRect>& rects);
  // Paints what shows of the page's background inside the shape in `rgb`
  // (0xRRGGBB), the window itself too (it shows until the page has painted).
  Outcome set_shape_colour(unsigned rgb);
  // set_shape with one rectangle and set_shape_colour.
  Outcome set_rounded_shape(int x, int y, int width, int height, int radius, unsigned rgb);
  // True once the page has drawn the shape itself ("plugin:window|set_shape"):
  // it knows where its content is, the program's default shape gives way.
  bool shape_from_page() const { return shape_from_page_.load(); }
  // The page's "plugin:window|set_shape" call: {"rects": [{"x", "y", "width",
  // "height", "radius"}, ...]} (at most kMaxShapeRects). Answers whether the
  // window is shaped (false: nothing to do, the page can stop calling).
  std::expected<bool, std::string> set_shape_from_page(const Json& args);
  static constexpr size_t kMaxShapeRects = 16;

 private:
  friend class Application;
  WebviewWindow(Application& app, WindowConfig config);
  void build();  // main thread
  void dispatch_event(WindowEvent& event);
  void on_web_process_terminated(int reason);  // main thread
  void deliver(const std::string& event, const std::string& payload_json);  // main thread
  void deliver_held();                                                       // main thread

  Application& app_;
  std::string label_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::mutex handler_mutex_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
  std::atomic<bool> page_loaded_{false};
  bool shaped_ = false;
  std::atomic<bool> shape_from_page_{false};
  std::atomic<bool> destroyed_{false};
  std::vector<std::chrono::steady_clock::time_point> crashes_;  // main thread only
  std::vector<std::pair<std::string, std::string>> held_;         // main thread only: event, payload
};

std::string page_url(const std::string& page);  // "murmex://localhost/<page>"

}  // namespace murmex::fw
