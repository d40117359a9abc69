/*
 * Checks where the pill window is placed, when it is shown, and that its page really appears on an
 * X screen. The placement tests fill a FakeDisplay, pass it to the position code and read both the
 * returned position and the captured log records, which tell which route gave the answer. The
 * on-screen test instead runs the real application, sends events to the page and samples pixels of
 * the root window. It depends on order: the window is shaped, placed and mapped first, then each
 * event is repeated until its drawing shows.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>

#include "app/pill.h"
#include "support/session.h"
#include "framework/application.h"
#include "framework/assets.h"
#include "framework/gui_app.h"
#include "logging/log.h"

namespace murmex::pill {
namespace {

// Takes the position before the size, while fw::Monitor is filled with the size first, so the swap
// happens here. All values are physical pixels, as the scale 2.0 case below shows.
fw::Monitor monitor(std::string name, int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0) {
  return fw::Monitor{name, {w, h}, {x, y}, scale};
}

// Screens, pointer and monitors as a test sets them.
struct FakeDisplay : PillDisplay {
  std::optional<std::pair<double, double>> mouse;
  std::vector<ScreenFrame> screen_list;
  // The default is a successful but empty answer. A test that wants the query itself to fail must
  // assign std::unexpected, which is a different case from an empty list.
  std::expected<std::vector<fw::Monitor>, std::string> monitor_list = std::vector<fw::Monitor>{};
  std::expected<std::optional<fw::Monitor>, std::string> current = std::optional<fw::Monitor>{};
  std::expected<std::optional<fw::Monitor>, std::string> primary = std::optional<fw::Monitor>{};

  std::optional<std::pair<double, double>> mouse_location() override { return mouse; }
  std::vector<ScreenFrame> screens() override { return screen_list; }
  std::expected<std::vector<fw::Monitor>, std::string> monitors() override { return monitor_list; }
  std::expected<std::optional<fw::Monitor>, std::string> current_monitor() override { return current; }
  std::expected<std::optional<fw::Monitor>, std::string> primary_monitor() override { return primary; }
};

// Two side-by-side displays: a 1920x1080 one and a 2560x1440 one to its right.
FakeDisplay two_displays(double mx, double my) {
  // The current monitor stays empty and the primary is A. A result on B can therefore only come
  // from the pointer lookup, since a fallback would give A's coordinates.
  FakeDisplay d;
  d.mouse = {{mx, my}};
  // The screens are what the pointer is looked up in, and the monitors below are what the found
  // screen is matched with. Here both lists agree on position and size.
  d.screen_list = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  d.monitor_list = std::vector<fw::Monitor>{monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 2560, 1440)};
  d.primary = std::optional<fw::Monitor>(monitor("A", 0, 0, 1920, 1080));
  return d;
}

// Runs each preset through the whole lookup with the pointer inside B. At scale 1 the pill is 240
// x 140 with a gap of 4, so top-center gives x = 1920 + 1160 = 3080 and the bottom presets give y
// = 1440 - 144 = 1296. The last two rows show that an unknown preset lands at bottom-center.
TEST(PillPlacement, PresetsOnTheDisplayUnderThePointer) {
  struct Case {
    const char* preset;
    int32_t x, y;
  };
  // Pointer on display B (x from 1920, 2560 wide, 1440 high).
  const Case cases[] = {
      {"top-left", 1920 + 4, 4},
      {"top-center", 1920 + (2560 - 240) / 2, 4},
      {"top-right", 1920 + 2560 - 240 - 4, 4},
      {"bottom-left", 1920 + 4, 1440 - 140 - 4},
      {"bottom-right", 1920 + 2560 - 240 - 4, 1440 - 140 - 4},
      {"bottom-center", 1920 + (2560 - 240) / 2, 1440 - 140 - 4},
      {"Top-Left", 1920 + (2560 - 240) / 2, 1440 - 140 - 4},  // exact names only
      {"somewhere", 1920 + (2560 - 240) / 2, 1440 - 140 - 4},
  };
  for (const auto& c : cases) {
    auto d = two_displays(2500, 700);
    auto pos = compute_pill_position(d, c.preset);
    ASSERT_TRUE(pos.has_value()) << c.preset;
    EXPECT_EQ(*pos, (fw::PhysicalPosition{c.x, c.y})) << c.preset;
  }
}

// Calls preset_position directly, so no pointer or matching is involved. At scale 2 the gap is 8
// and the pill 480 x 280: top-right is x = 3024 - 480 - 8 = 2536, and bottom-center is x = (3024 -
// 480) / 2 = 1272, y = 1964 - 280 - 8 = 1676.
TEST(PillPlacement, ScaleFactorTwo) {
  auto m = monitor("Retina", 0, 0, 3024, 1964, 2.0);
  EXPECT_EQ(preset_position(m, "top-right"), (fw::PhysicalPosition{2536, 8}));
  EXPECT_EQ(preset_position(m, "bottom-center"), (fw::PhysicalPosition{1272, 1676}));
  // Fractional scales truncate toward zero: g=trunc(4*1.5)=6, PW=360, PH=210.
  auto f = monitor("F", 0, 0, 2000, 1000, 1.5);
  EXPECT_EQ(preset_position(f, "bottom-right"), (fw::PhysicalPosition{2000 - 360 - 6, 1000 - 210 - 6}));
}

// A display covers its left edge but not its right one, so x = 1920 is outside A and inside B.
// Counting the edge as part of A would give x = 4 instead of 1924.
TEST(PillPlacement, PointerOnARightEdgeBelongsToTheNextDisplay) {
  auto d = two_displays(1920, 10);  // exactly fx + fw of display A
  auto pos = compute_pill_position(d, "top-left");
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (fw::PhysicalPosition{1924, 4}));
}

TEST(PillPlacement, SizeMatchWhenPositionsDisagree) {
  FakeDisplay d;
  d.mouse = {{100, 100}};
  d.screen_list = {{0, 0, 1920, 1080}};
  // Both monitors report x far from the screen's 0 but a matching size; the
  // first one in the monitor order wins.
  d.monitor_list = std::vector<fw::Monitor>{monitor("first", 50, 0, 1925, 1085), monitor("second", 60, 0, 1920, 1080)};
  // The capture must exist before the call, because the position alone does not tell which
  // matching rule chose the monitor.
  log::ScopedCapture cap;
  auto pos = compute_pill_position(d, "top-left");
  ASSERT_TRUE(pos);
  // 54 is the first monitor's x of 50 plus the gap of 4. The second monitor has the exact size but
  // would give 64, so a size within 5 pixels is enough and order decides.
  EXPECT_EQ(*pos, (fw::PhysicalPosition{54, 4}));
  ASSERT_TRUE(cap.contains("monitor_matched_size_fallback"));
  EXPECT_FALSE(cap.contains("monitor_matched_position_width"));
}

// Walks down the chain from pointer to current monitor to primary monitor to no position. The
// current monitor starts at x = 1920 and the primary at 0, so an expected x of 1924 or 4 tells
// which one was used.
TEST(PillPlacement, Fallbacks) {
  auto a = monitor("A", 0, 0, 1920, 1080);
  auto cur = monitor("current", 1920, 0, 1280, 1024);
  struct Case {
    const char* name;
    std::optional<std::pair<double, double>> mouse;
    bool monitors_fail;
    std::optional<fw::Monitor> current;
    std::optional<fw::Monitor> primary;
    std::optional<fw::PhysicalPosition> expected;
    // Records that must appear in the log. Further records may appear too, since the loop only
    // looks for these.
    std::vector<const char*> records;
  };
  const Case cases[] = {
      {"pointer off every display", {{-500, -500}}, false, cur, a, fw::PhysicalPosition{1920 + 4, 4},
       {"monitor_not_found_cursor", "monitor_fallback_current"}},
      {"pointer unknown", std::nullopt, false, std::nullopt, a, fw::PhysicalPosition{4, 4},
       {"monitor_fallback_current", "monitor_fallback_primary"}},
      {"monitor list fails", {{10, 10}}, true, cur, a, fw::PhysicalPosition{1920 + 4, 4}, {"monitor_fallback_current"}},
      {"nothing known", {{-1, -1}}, false, std::nullopt, std::nullopt, std::nullopt,
       {"monitor_fallback_primary", "monitor_not_found"}},
  };
  for (const auto& c : cases) {
    FakeDisplay d;
    d.mouse = c.mouse;
    d.screen_list = {{0, 0, 1920, 1080}};
    if (c.monitors_fail)
      d.monitor_list = std::unexpected(std::string("no display"));
    else
      d.monitor_list = std::vector<fw::Monitor>{a};
    d.current = c.current;
    d.primary = c.primary;
    log::ScopedCapture cap;
    EXPECT_EQ(compute_pill_position(d, "top-left"), c.expected) << c.name;
    for (const char* r : c.records) EXPECT_TRUE(cap.contains(r)) << c.name << ": " << r;
    // When the monitor list cannot be read, no search for the pointer's monitor took place, so the
    // record of a failed search must be absent even though the same fallback follows.
    if (c.monitors_fail) {
      EXPECT_FALSE(cap.contains("monitor_not_found_cursor")) << c.name;
    }
  }
}

// "never" hides the pill even during a recording, while "when_recording" answers Leave when idle,
// so the idle case does not ask for the pill to be hidden at once. Either flag alone is enough to
// show it.
TEST(PillVisibility, ModeAndRecordingFlags) {
  struct Case {
    const char* mode;
    bool recording, transcribing;
    VisibilityAction expected;
  };
  const Case cases[] = {
      {"never", false, false, VisibilityAction::Hide},
      {"never", true, false, VisibilityAction::Hide},
      {"when_recording", false, false, VisibilityAction::Leave},
      {"when_recording", true, false, VisibilityAction::Show},
      {"when_recording", false, true, VisibilityAction::Show},
      {"always", false, false, VisibilityAction::Show},
      {"always", true, true, VisibilityAction::Show},
      {"Never", false, false, VisibilityAction::Show},  // unknown modes count as always
      {"", false, false, VisibilityAction::Show},
  };
  for (const auto& c : cases)
    EXPECT_EQ(visibility_action(c.mode, c.recording, c.transcribing), c.expected)
        << c.mode << " " << c.recording << " " << c.transcribing;
}

// The first record proves that the missing state was noticed, and the absence of the second that
// the function stopped before reaching its normal path.
TEST(PillVisibility, WithoutApplicationStateNothingIsQueued) {
  log::ScopedCapture cap;
  update_pill_visibility();
  EXPECT_TRUE(cap.contains("update_pill_visibility_app_state_not_available"));
  EXPECT_FALSE(cap.contains("update_pill_visibility_state"));
}

// ---- On screen ----------------------------------------------------------------------

// The program's pill with the built web UI, in an application of its own.
fw::Application* pill_app() {
  // Built on the first call and kept until the process ends, so the raw pointer returned below
  // stays valid without the caller owning anything.
  static std::shared_ptr<fw::Application> app = [] {
    // Must come before the build, so that a UI directory set in the developer's environment does
    // not take part in it.
    unsetenv("MURMEX_UI_DIR");
    fw::Application::Builder builder;
    return test::build_with_pill(builder, fw::Context{});
  }();
  return app.get();
}

struct Rgb {
  int r, g, b;
  // Weighted brightness from 0 to 255, as the weights 3, 6 and 1 add up to 10. The pill's 0x1d1d1d
  // gives 29 and the green desktop 120, so the desktop counts neither as dark (below 80) nor as
  // light (above 180).
  int luma() const { return (r * 3 + g * 6 + b) / 10; }
};

// The pill's 240 x 140 area as the screen shows it.
class ScreenArea {
 public:
  // Copies the pixels from the root window, so what lies around and behind a shaped pill is
  // included. The copy is fixed at construction: seeing later drawing takes a new ScreenArea.
  ScreenArea(Display* dpy, int x, int y) : image_(XGetImage(dpy, DefaultRootWindow(dpy), x, y, 240, 140, AllPlanes,
                                                              ZPixmap)) {}
  // XDestroyImage frees the pixel data along with the structure. The image has one owner, this
  // object, so areas are handed on by reference.
  ~ScreenArea() {
    if (image_) XDestroyImage(image_);
  }
  // XGetImage returns null on failure, and at() and count() need an image, which is why
  // until_shown tests this first.
  explicit operator bool() const { return image_ != nullptr; }
  // Expects red, green and blue in 8 bits each, from the high byte to the low one, as on a 24-bit
  // TrueColor screen.
  Rgb at(int x, int y) const {
    unsigned long p = XGetPixel(image_, x, y);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }
  // Counts matching pixels in a rectangle clipped to the 240 x 140 area, so a box reaching past an
  // edge is allowed. With x0 = -5 and w = 20, columns 0 to 14 are read.
  int count(int x0, int y0, int w, int h, const std::function<bool(Rgb)>& pred) const {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y0 + h, 140); ++y)
      for (int x = std::max(x0, 0); x < std::min(x0 + w, 240); ++x) n += pred(at(x, y)) ? 1 : 0;
    return n;
  }

 private:
  XImage* image_;
};

// Leaves a margin around the background set by the test, 0x00c800 or (0, 200, 0).
bool is_desktop(Rgb c) { return c.r < 40 && c.g > 160 && c.b < 40; }

// openbox under Xvfb composites nothing: the pill is a shaped window, and
// what its page draws (level bars, the error and its message) must show on
// it, with the desktop around it.
TEST(PillOnScreen, DrawsLevelBarsAndTheErrorMessageWithoutACompositor) {
  // Checked before pill_app(), since building the application needs a display to open.
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  auto* app = pill_app();
  ASSERT_NE(app, nullptr);
  auto pill = app->get_window("pill");
  ASSERT_NE(pill, nullptr);
  GdkScreen* screen = gtk_widget_get_screen(pill->gtk_window());
  if (gdk_screen_is_composited(screen)) GTEST_SKIP() << "a compositor runs";
  ASSERT_TRUE(pill->shaped());
  ASSERT_EQ(fw::embedded_ui_kind(), "dist") << "the web UI was not built";
  ASSERT_TRUE(app->iterate_until([&] { return pill->page_loaded(); }, std::chrono::seconds(60)));

  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_screen_get_display(screen));
  // Setting the background does not repaint anything by itself. The clear draws it and the flush
  // sends both requests to the server.
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), 0x00c800);  // the desktop: green
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XFlush(dpy);

  // As the program shows it: the pill's colour and its default shape.
  const auto shape = pill_shape(2);
  ASSERT_TRUE(pill->set_rounded_shape(shape.x, shape.y, shape.width, shape.height, shape.radius, 0x1d1d1d));
  ASSERT_TRUE(pill->set_outer_position({60, 700}));
  ASSERT_TRUE(pill->show_without_focus());
  ASSERT_TRUE(app->iterate_until([&] { return gtk_widget_get_mapped(pill->gtk_window()); }, std::chrono::seconds(5)));
  // Origin of the pill on the root window, written by until_shown and read by screenshot and the
  // later ScreenArea objects. until_shown therefore has to run before them.
  int wx = 0, wy = 0;
  // Delivers the events again now and then (the page may still be subscribing)
  // until the screen shows what `shown` looks for.
  auto until_shown = [&](const std::function<void()>& deliver, const std::function<bool(const ScreenArea&)>& shown) {
    // Starts at the current time, so the first pass delivers at once and later ones follow about a
    // second apart.
    auto next = std::chrono::steady_clock::now();
    return app->iterate_until(
        [&] {
          if (std::chrono::steady_clock::now() >= next) {
            deliver();
            next += std::chrono::seconds(1);
          }
          // Asked again on each pass, because the window manager decides where the window ends up
          // and may still be moving it.
          gdk_window_get_origin(gtk_widget_get_window(pill->gtk_window()), &wx, &wy);
          ScreenArea area(dpy, wx, wy);
          return area && shown(area);
        },
        std::chrono::seconds(20));
  };
  auto screenshot = [&](const char* name) {
    const std::string shot = std::string(MURMEX_BIN_DIR) + "/../" + name;
    const std::string import = "import -window root -crop 240x140+" + std::to_string(wx) + "+" +
                               std::to_string(wy) + " '" + shot + "'";
    // A failed capture marks the test as failed but lets the remaining checks run.
    EXPECT_EQ(std::system(import.c_str()), 0);
  };
  auto white = [](Rgb c) { return c.r > 230 && c.g > 230 && c.b > 230; };
  const int body_y = shape.y, body_h = shape.height;

  // Recording at a high level: white bars inside the dark body.
  EXPECT_TRUE(until_shown(
      [&] {
        (void)pill->emit("recording-state-changed", R"({"status":"recording","task_id":1})");
        (void)pill->emit("audio-level", "100");
      },
      [&](const ScreenArea& a) { return a.count(0, body_y, 240, body_h, white) >= 40; }))
      << "no level bars drawn";
  screenshot("pill-recording.png");
  {
    ScreenArea a(dpy, wx, wy);
    // The point (120, 10) lies above the body, where nothing is drawn while recording. The error
    // check further down leaves it out, because the message may cover it.
    EXPECT_TRUE(is_desktop(a.at(1, 1)) && is_desktop(a.at(238, 138)) && is_desktop(a.at(120, 10)))
        << "the desktop does not show around the pill";
    EXPECT_GT(a.count(0, body_y, 240, body_h, [](Rgb c) { return c.luma() < 60; }), 1000) << "no dark body";
  }

  // A failed dictation: the red mark in the body and the message above it.
  const char* kMessage = R"({"message":"Transcription failed. Your recording is kept in History.",)"
                         R"("duration_ms":30000,"task_id":1})";
  auto red = [](Rgb c) { return c.r > 200 && c.g < 110 && c.b < 110; };
  EXPECT_TRUE(until_shown(
      [&] {
        (void)pill->emit("recording-state-changed", R"({"status":"error","task_id":1})");
        (void)pill->emit("pill-tooltip", kMessage);
      },
      [&](const ScreenArea& a) { return a.count(0, body_y, 240, body_h, red) >= 30; }))
      << "no error mark drawn";
  // Reads the message's box from the page's layout. Its CSS pixels are used directly as window
  // pixels below, which holds at a scale of 1.
  auto box = test::run_js(*pill, R"JS(
    const e = document.querySelector("[data-testid=pill-bubble]");
    return e ? [e.offsetLeft, e.offsetTop, e.offsetWidth, e.offsetHeight] : null;)JS");
  ASSERT_TRUE(box.is_array()) << box;
  const int bx = box[0], by = box[1], bw = box[2], bh = box[3];
  ASSERT_LT(by + bh, body_y) << "the message is expected above the body";
  // Wait for the entering animation to settle over the message's box.
  bool text = until_shown([] {}, [&](const ScreenArea& a) {
    // Shrinks the box by 10 pixels at the left and right and 4 at the top and bottom, keeping its
    // border out of a check that allows no desktop pixel at all.
    const int inner_x = bx + 10, inner_y = by + 4, inner_w = bw - 20, inner_h = bh - 8;
    // Wants three things at once: no desktop showing through, some light pixels and some dark
    // ones. An evenly filled box without text fails one of the last two.
    return a.count(inner_x, inner_y, inner_w, inner_h, is_desktop) == 0 &&
           a.count(inner_x, inner_y, inner_w, inner_h, [](Rgb c) { return c.luma() > 180; }) > 20 &&
           a.count(inner_x, inner_y, inner_w, inner_h, [](Rgb c) { return c.luma() < 80; }) > 20;
  });
  // Taken before the result is checked, so a failing run also leaves a picture to look at.
  screenshot("pill-error.png");
  EXPECT_TRUE(text) << "the message's text is not on screen";
  {
    ScreenArea a(dpy, wx, wy);
    EXPECT_TRUE(is_desktop(a.at(1, 1)) && is_desktop(a.at(238, 138))) << "the desktop does not show around the pill";
  }

  EXPECT_TRUE(pill->hide());
  // The root window's background belongs to the server and outlasts this test, so it is put back
  // to black.
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), BlackPixel(dpy, DefaultScreen(dpy)));
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XFlush(dpy);
}

}  // namespace
}  // namespace murmex::pill
