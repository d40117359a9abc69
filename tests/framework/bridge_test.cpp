#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <thread>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// g++ ships no allocator_interface.h; its sanitizer runtimes export this.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "app/context.h"
#include "support/session.h"
#include "app/pill.h"
#include "gui_app.h"

namespace murmex::test {
namespace {

using Json = nlohmann::json;

class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
    app = gui_app();
    ASSERT_NE(app, nullptr);
    main = app->get_window("main");
    pill = app->get_window("pill");
    ASSERT_TRUE(main && pill);
    ASSERT_TRUE(app->iterate_until([&] { return main->page_loaded() && pill->page_loaded(); }, std::chrono::seconds(60)))
        << "pages did not load";
  }
  // Gives the window the keyboard focus: asked of the window manager as the
  // program asks, then set on the X server as a click would, should the
  // manager refuse a window that did not come from the user.
  bool give_focus(fw::WebviewWindow& window) {
    GtkWidget* widget = window.gtk_window();
    auto active = [&] { return gtk_window_is_active(GTK_WINDOW(widget)); };
    (void)window.set_focus();
    if (app->iterate_until(active, std::chrono::seconds(3))) return true;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !app->iterate_until([&] { return gdk_window_is_viewable(gdk); }, std::chrono::seconds(5))) return false;
    XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), RevertToParent, CurrentTime);
    XFlush(GDK_WINDOW_XDISPLAY(gdk));
    return app->iterate_until(active, std::chrono::seconds(5));
  }

  fw::Application* app = nullptr;
  std::shared_ptr<fw::WebviewWindow> main, pill;
};

// Web processes started for this test program (the sandbox puts a launcher
// between them and us).
int our_web_processes() {
  auto parent_of = [](int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
    return 0;
  };
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0.find("WebKitWebProcess") == std::string::npos) continue;
    for (int p = parent_of(pid); p > 1; p = parent_of(p))
      if (p == getpid()) {
        ++count;
        break;
      }
  }
  return count;
}

TEST_F(PageBridge, MainWindowAndPillShareOneWebProcess) {
  ASSERT_TRUE(run_js(*main, "return 1;") == 1);
  ASSERT_TRUE(run_js(*pill, "return 2;") == 2);
  EXPECT_EQ(our_web_processes(), 1);
}

TEST_F(PageBridge, BuiltInPageShowsAnAnswerFromTheBackend) {
  ASSERT_TRUE(app->iterate_until(
      [&] {
        const char* title = webkit_web_view_get_title(main->web_view());
        return title && std::string_view(title).starts_with("murmex · bridge");
      },
      std::chrono::seconds(30)))
      << run_js(*main, "return [document.title, document.getElementById('bridge').textContent];");
  EXPECT_STREQ(webkit_web_view_get_title(main->web_view()), "murmex · bridge ok")
      << run_js(*main, "return document.getElementById('bridge').textContent;");
  auto shown = run_js(*main, "return document.getElementById('bridge').textContent;");
  EXPECT_TRUE(shown.get<std::string>().starts_with("get_pill_position → {\"x\":")) << shown;
}

TEST_F(PageBridge, PillCommandsMoveShowAndHideThePill) {
  auto moved = page_invoke(*main, "update_pill_position", {{"x", 100.9}, {"y", -20.7}});
  ASSERT_EQ(moved, (Json{{"ok", true}, {"value", nullptr}}));
  auto pos = page_invoke(*main, "get_pill_position", Json::object());
  ASSERT_EQ(pos["ok"], true) << pos;
  EXPECT_EQ(pos["value"], (Json{{"x", 100.0}, {"y", -20.0}}));
  // Integers are accepted as coordinates too.
  EXPECT_EQ(page_invoke(*main, "update_pill_position", {{"x", 10}, {"y", 20}})["ok"], true);
  EXPECT_EQ(page_invoke(*main, "get_pill_position", Json::object())["value"], (Json{{"x", 10.0}, {"y", 20.0}}));

  // The user is typing in the main window; showing the pill must not take that away.
  ASSERT_TRUE(give_focus(*main)) << "the main window did not get the keyboard focus";

  EXPECT_EQ(page_invoke(*main, "show_pill_window", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(pill->is_visible().value_or(false));
  EXPECT_TRUE(app->iterate_until([&] { return gtk_widget_get_mapped(pill->gtk_window()); }, std::chrono::seconds(5)));
  app->iterate_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(main->gtk_window())));
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(pill->gtk_window())));

  EXPECT_EQ(page_invoke(*pill, "hide_pill_window", Json::object()), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(pill->is_visible().value_or(true));
}

// openbox under Xvfb composites nothing: the pill is cut to its body and the
// desktop shows around it, instead of a black box.
TEST_F(PageBridge, WithoutACompositorThePillIsShapedOverTheDesktop) {
  GdkScreen* screen = gtk_widget_get_screen(pill->gtk_window());
  if (gdk_screen_is_composited(screen)) GTEST_SKIP() << "a compositor runs";
  ASSERT_TRUE(pill->shaped());
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_screen_get_display(screen));
  const Window root = DefaultRootWindow(dpy);
  XSetWindowBackground(dpy, root, 0x00c800);  // the desktop: green
  XClearWindow(dpy, root);
  XFlush(dpy);

  const auto shape = pill::pill_shape(2);
  ASSERT_TRUE(pill->set_rounded_shape(shape.x, shape.y, shape.width, shape.height, shape.radius, 0x3366cc));
  ASSERT_TRUE(pill->set_outer_position({60, 900}));  // clear of the main window
  ASSERT_TRUE(pill->show_without_focus());
  ASSERT_TRUE(app->iterate_until([&] { return gtk_widget_get_mapped(pill->gtk_window()); }, std::chrono::seconds(5)));
  int wx = 0, wy = 0;
  auto pixel = [&](int x, int y) {
    XImage* image = XGetImage(dpy, root, wx + x, wy + y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0ul;
    unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return p;
  };
  const int inside_x = shape.x + shape.radius, inside_y = shape.y + shape.height / 2;
  EXPECT_TRUE(app->iterate_until(
      [&] {
        gdk_window_get_origin(gtk_widget_get_window(pill->gtk_window()), &wx, &wy);
        return pixel(inside_x, inside_y) == 0x3366cc;
      },
      std::chrono::seconds(10)))
      << std::hex << pixel(inside_x, inside_y);
  const std::string shot = std::string(MURMEX_BIN_DIR) + "/../pill-uncomposited.png";
  const std::string import = "import -window root -crop 240x140+" + std::to_string(wx) + "+" + std::to_string(wy) +
                             " '" + shot + "'";
  EXPECT_EQ(std::system(import.c_str()), 0);
  struct Point {
    int x, y;
  };
  // Window corners and the corner cut off the rounded end show the desktop.
  for (auto p : {Point{1, 1}, Point{238, 1}, Point{1, 138}, Point{238, 138}, Point{shape.x + 1, shape.y + 1},
                 Point{shape.x + shape.width - 2, shape.y + shape.height - 2}})
    EXPECT_EQ(pixel(p.x, p.y), 0x00c800ul) << p.x << "," << p.y;
  EXPECT_TRUE(pill->hide());
  XSetWindowBackground(dpy, root, BlackPixel(dpy, DefaultScreen(dpy)));
  XClearWindow(dpy, root);
  XFlush(dpy);
}

// A page tells the shell where it draws; the shell checks what it gets and
// only a shaped window takes it.
TEST_F(PageBridge, PageShapeCallsAreCheckedAndOnlyTheShapedPillTakesThem) {
  const Json ok_rects = {{"rects", Json::array({{{"x", 10}, {"y", 90}, {"width", 120.6}, {"height", 34}, {"radius", 17}}})}};
  Json too_many = Json::array();
  for (int i = 0; i <= 16; ++i) too_many.push_back({{"x", i}, {"y", 0}, {"width", 1}, {"height", 1}});
  struct Case {
    const char* name;
    Json args;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"no rects", Json::object(), "expected an array"},
      {"rects not a list", {{"rects", 5}}, "expected an array"},
      {"a text for a number", {{"rects", Json::array({{{"x", "1"}, {"y", 0}, {"width", 1}, {"height", 1}}})}},
       "each needs numbers"},
      {"a field missing", {{"rects", Json::array({{{"x", 1}, {"y", 0}, {"width", 1}}})}}, "each needs numbers"},
      {"too many", {{"rects", too_many}}, "more than 16"},
  };
  for (const auto& c : cases) {
    auto r = page_invoke(*pill, "plugin:window|set_shape", c.args);
    ASSERT_EQ(r["ok"], false) << c.name << ": " << r;
    EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << c.name << ": " << r;
  }
  // The main window is never shaped: nothing to do, and the page is told so.
  EXPECT_EQ(page_invoke(*main, "plugin:window|set_shape", ok_rects), (Json{{"ok", true}, {"value", false}}));
  EXPECT_FALSE(main->shape_from_page());
  if (!pill->shaped()) GTEST_SKIP() << "a compositor runs";
  EXPECT_EQ(page_invoke(*pill, "plugin:window|set_shape", ok_rects), (Json{{"ok", true}, {"value", true}}));
  EXPECT_TRUE(pill->shape_from_page());
  // Huge or negative boxes are clamped to the window, not refused.
  EXPECT_EQ(page_invoke(*pill, "plugin:window|set_shape",
                        {{"rects", Json::array({{{"x", -1e12}, {"y", -5}, {"width", 1e12}, {"height", 1e300}}})}}),
            (Json{{"ok", true}, {"value", true}}));
}

TEST_F(PageBridge, ErrorsReachThePageUnchanged) {
  EXPECT_EQ(page_invoke(*main, "no_such_command", Json::object()),
            (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(page_invoke(*main, "test_fail", Json::object()),
            (Json{{"ok", false}, {"error", "boom: \"quoted\" text"}}));
  EXPECT_EQ(page_invoke(*main, "update_pill_position", {{"y", 1}}),
            (Json{{"ok", false},
                  {"error",
                   "invalid args `x` for command `update_pill_position`: command update_pill_position missing "
                   "required key x"}}));
  EXPECT_EQ(page_invoke(*main, "capture_main_window_snapshot", Json::object()),
            (Json{{"ok", false}, {"error", "main-window snapshot capture is only available in e2e builds"}}));
  // Plug-in commands share the bridge.
  EXPECT_EQ(page_invoke(*main, "plugin:app|version", Json::object()), (Json{{"ok", true}, {"value", app::kAppVersion}}));
  EXPECT_EQ(page_invoke(*main, "plugin:os|platform", Json::object())["value"], "linux");
  EXPECT_EQ(page_invoke(*main, "plugin:shell|open", {{"path", "relative/path"}})["ok"], false);
}

TEST_F(PageBridge, FaultyPluginsAndHostileMessagesGetErrorAnswers) {
  for (const char* cmd : {"plugin:throwing|std", "plugin:throwing|type", "plugin:throwing|other"}) {
    auto r = page_invoke(*main, cmd, Json::object());
    EXPECT_EQ(r["ok"], false) << cmd << ": " << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(std::string("Command ") + cmd + " failed")) << r.dump();
  }
  // The page has no way to write files of the data folder.
  EXPECT_EQ(page_invoke(*main, "plugin:store|set", {{"path", "settings.json"}, {"key", "k"}, {"value", 1}}),
            (Json{{"ok", false}, {"error", "Command plugin:store|set not found"}}));
  // Arguments nested far deeper than any real call are refused, and the bridge lives on.
  auto deep = run_js(*main, R"JS(
    let v = 1;
    for (let i = 0; i < 5000; ++i) v = [v];
    try { await window.__MURMEX__.invoke("plugin:app|version", {v}); return {ok: true}; }
    catch (e) { return {ok: false, error: String(e)}; })JS");
  EXPECT_EQ(deep["ok"], false) << deep.dump();
  EXPECT_NE(deep["error"].get<std::string>().find("nested deeper"), std::string::npos) << deep.dump();
  EXPECT_EQ(page_invoke(*main, "plugin:app|version", Json::object())["ok"], true);
}

TEST_F(PageBridge, ACrashingPageIsReloadedLaterEachTimeThenExplained) {
  fw::WindowConfig config;
  config.label = "crashy";
  config.visible = false;
  auto created = app->create_window(config);
  ASSERT_TRUE(created) << created.error();
  fw::WebviewWindow& window = **created;
  ASSERT_TRUE(app->iterate_until([&] { return window.page_loaded(); }, std::chrono::seconds(60)));
  int loads = 0;
  g_signal_connect(window.web_view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                   }),
                   &loads);
  // Each crash is followed by a load: the page again three times, then the explanation.
  for (int i = 1; i <= 4; ++i) {
    webkit_web_view_terminate_web_process(window.web_view());
    ASSERT_TRUE(app->iterate_until([&] { return loads == i; }, std::chrono::seconds(30))) << "no load after crash " << i;
    std::string uri = webkit_web_view_get_uri(window.web_view());
    if (i <= 3) EXPECT_TRUE(uri.starts_with("murmex://localhost/")) << i << ": " << uri;
  }
  auto reason = run_js(window, "const e = document.getElementById('reason'); return e ? e.textContent : ''");
  ASSERT_TRUE(reason.is_string()) << reason.dump();
  EXPECT_NE(reason.get<std::string>().find("stopped 4 times"), std::string::npos) << reason.dump();
  // The explanation is not one of the app's pages: it cannot call the backend.
  auto call = run_js(window, "try { await window.__MURMEX__.invoke('plugin:app|version', {}); return 'answered'; } "
                             "catch (e) { return String(e); }");
  EXPECT_NE(call, "answered");
}

TEST_F(PageBridge, EventsReachEveryWindowUntilUnlistened) {
  const std::string subscribe =
      "window.__got = []; window.__un = window.__MURMEX__.listen('test-event', p => window.__got.push(p)); return true;";
  ASSERT_EQ(run_js(*main, subscribe), true);
  ASSERT_EQ(run_js(*pill, subscribe), true);

  // Quotes, a line separator and a closing script tag arrive as they were sent.
  Json payload = {{"status", "idle"}, {"task_id", 7}, {"text", "\"x\" \u2028 </script> 你好"}};
  ASSERT_TRUE(app->emit_all("test-event", fw::Json(payload)));
  ASSERT_TRUE(app->emit_all("other-event", 1));
  for (auto* w : {main.get(), pill.get()}) {
    ASSERT_TRUE(app->iterate_until([&] { return run_js(*w, "return window.__got.length;") == 1; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(run_js(*w, "return window.__got[0];"), payload);
  }

  // A page broadcast goes through the backend to every window.
  EXPECT_EQ(run_js(*main, "await window.__MURMEX__.emit('test-event', null); return true;"), true);
  ASSERT_TRUE(app->iterate_until([&] { return run_js(*pill, "return window.__got.length;") == 2; },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(run_js(*pill, "return window.__got[1];"), nullptr);

  ASSERT_EQ(run_js(*main, "window.__un(); return true;"), true);
  ASSERT_TRUE(app->emit_all("test-event", 3));
  ASSERT_TRUE(app->iterate_until([&] { return run_js(*pill, "return window.__got.length;") == 3; },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(run_js(*main, "return window.__got.length;"), 2);
}

TEST_F(PageBridge, AHiddenPageGetsOnlyTheLatestLevelAndItInOrder) {
  ASSERT_TRUE(pill->hide());
  const std::string subscribe =
      "window.__seen = [];"
      "for (const e of ['audio-level', 'recording-state-changed'])"
      "  window.__MURMEX__.listen(e, p => window.__seen.push([e, p]));"
      "return true;";
  ASSERT_EQ(run_js(*main, subscribe), true);
  ASSERT_EQ(run_js(*pill, subscribe), true);
  auto seen = [](fw::WebviewWindow& w) { return run_js(w, "return window.__seen;"); };

  for (int level : {10, 20, 30}) ASSERT_TRUE(app->emit_all("audio-level", level));
  ASSERT_TRUE(app->iterate_until([&] { return seen(*main).size() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(seen(*pill), Json::array());

  // Another event first brings what was held, so the page sees them in order.
  ASSERT_TRUE(app->emit_all("recording-state-changed", Json{{"status", "idle"}}));
  ASSERT_TRUE(app->iterate_until([&] { return seen(*pill).size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(seen(*pill), Json::array({Json{"audio-level", 30}, Json{"recording-state-changed", {{"status", "idle"}}}}));

  // Showing the window brings the latest level.
  for (int level : {40, 50}) ASSERT_TRUE(app->emit_all("audio-level", level));
  ASSERT_TRUE(app->iterate_until([&] { return seen(*main).size() == 6; }, std::chrono::seconds(10)));
  ASSERT_TRUE(pill->show_without_focus());
  ASSERT_TRUE(app->iterate_until([&] { return seen(*pill).size() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(seen(*pill)[2], (Json{"audio-level", 50}));
  ASSERT_TRUE(pill->hide());
}

// Bytes the process holds from malloc (the sanitizers' allocator in their builds).
size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The level meter sends ~47 events a second for as long as a dictation runs:
// once the page has them, nothing of theirs may stay in this process (the
// arguments handed to WebKit, its copy of them, the call's result). Large
// payloads make each event's share stand out from the process's own churn.
TEST_F(PageBridge, DeliveredEventsLeaveNothingBehind) {
  ASSERT_EQ(run_js(*main,
                   "window.__bulk = 0;"
                   "window.__MURMEX__.listen('bulk-event', p => { window.__bulk += p.length; });"
                   "return true;"),
            true);
  constexpr size_t kPayload = 32 * 1024, kEvents = 300;
  const std::string payload = fw::Json(std::string(kPayload - 2, 'x')).dump();
  size_t sent = 0;
  // True once the page has them all.
  auto send = [&](size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!main->emit("bulk-event", payload)) return false;
    sent += n;
    return app->iterate_until([&] { return run_js(*main, "return window.__bulk;") == sent * (kPayload - 2); },
                              std::chrono::seconds(60));
  };
  ASSERT_TRUE(send(20));  // the first events' one-off costs (compiled function, buffers)
  const size_t before = live_heap_bytes();
  ASSERT_TRUE(send(kEvents)) << "the page did not get every event";
  const size_t after = live_heap_bytes();
  const double kept = after > before ? double(after - before) : 0.0;
  // Kept for good, every event held at least its payload (~10 MB here).
  EXPECT_LT(kept, 0.1 * kEvents * kPayload) << "kept " << kept / 1024 << " KiB after " << kEvents << " events of "
                                            << kPayload / 1024 << " KiB";
}

// Pages hold back drawing while their window is hidden; they rely on knowing
// it, and on hearing when it is shown.
TEST_F(PageBridge, AHiddenPageKnowsItAndHearsWhenShown) {
  ASSERT_TRUE(pill->hide());
  ASSERT_TRUE(app->iterate_until([&] { return run_js(*pill, "return document.hidden;") == true; },
                                 std::chrono::seconds(10)));
  ASSERT_EQ(run_js(*pill,
                   "window.__shown = 0;"
                   "document.addEventListener('visibilitychange', () => { if (!document.hidden) window.__shown++; });"
                   "return true;"),
            true);
  ASSERT_TRUE(pill->show_without_focus());
  EXPECT_TRUE(app->iterate_until([&] { return run_js(*pill, "return window.__shown;") == 1; },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(run_js(*pill, "return document.visibilityState;"), "visible");
  ASSERT_TRUE(pill->hide());
}

TEST_F(PageBridge, PagesComeWithTheContentSecurityPolicy) {
  auto r = run_js(*main,
                  "const a = await fetch('/index.html');"
                  "const b = await fetch('/settings/general');"
                  "const c = await fetch('/missing.png');"
                  "return {csp: a.headers.get('content-security-policy'), route: b.status,"
                  "        routeIsIndex: (await b.text()).includes('<title>murmex</title>'), missing: c.status};");
  EXPECT_EQ(r["csp"], app::content_security_policy()) << r;
  EXPECT_EQ(r["route"], 200);
  EXPECT_EQ(r["routeIsIndex"], true);
  EXPECT_EQ(r["missing"], 404);
  // The policy holds: inline scripts do not run.
  auto inline_ran = run_js(*main,
                           "window.__inline = false;"
                           "const s = document.createElement('script'); s.textContent = 'window.__inline = true';"
                           "document.body.appendChild(s); return window.__inline;");
  EXPECT_EQ(inline_ran, false);
}

TEST_F(PageBridge, NavigationAwayFromTheAppIsRefused) {
  run_js(*main, "location.href = 'https://example.invalid/'; return true;");
  app->iterate_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(std::string_view(webkit_web_view_get_uri(main->web_view())).starts_with("murmex://localhost/"));
}

}  // namespace
}  // namespace murmex::test
