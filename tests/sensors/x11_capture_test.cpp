// Capture and recognition of real windows on the X display (Xvfb in CI).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "logging/log.h"
#include "support/session.h"
#include "sensors/window_context_capture.h"
#include "support/temp_dir.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

using namespace std::chrono_literals;

// Keeps the GTK main loop turning for the given time. The windows of these tests get their events
// on this thread, so a plain sleep would leave them undrawn and focus changes unseen. Each round
// drains what is waiting without blocking, then sleeps 5 ms so the loop does not spin.
void pump_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A top-level window that has the keyboard focus; destroyed with the object.
class FocusedWindow {
 public:
  FocusedWindow(const char* title, int width, int height, const char* markup = nullptr) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    if (markup) {
      GtkWidget* label = gtk_label_new(nullptr);
      gtk_label_set_markup(GTK_LABEL(label), markup);
      gtk_container_add(GTK_CONTAINER(window_), label);
    }
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Focus arrives only after the window manager has answered, so it is asked for again about
    // every 50 ms, for at most 10 s. Running out of time raises nothing here: active_ stays false,
    // and a test has to check active() before it relies on the window.
    while (!gtk_window_is_active(GTK_WINDOW(window_)) && std::chrono::steady_clock::now() < deadline) {
      pump_for(50ms);
      if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    }
    active_ = gtk_window_is_active(GTK_WINDOW(window_));
    pump_for(300ms);  // let it draw
  }
  ~FocusedWindow() {
    gtk_widget_destroy(window_);
    // The main loop runs on for a moment so that the removal reaches the display before the next
    // window or capture.
    pump_for(100ms);
  }
  bool active() const { return active_; }

 private:
  GtkWidget* window_;
  bool active_ = false;
};

// Waits for a result produced on another thread while this one goes on serving GTK. A bare get()
// would freeze the test window during the capture. The loop runs only GLib events, so rt::io() has
// to be driven elsewhere or the future never becomes ready; get() also rethrows what the coroutine
// threw.
template <typename T>
T wait_pumping(std::future<T> f) {
  while (f.wait_for(10ms) != std::future_status::ready) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  return f.get();
}

// Takes a variable out of the environment for one scope. The value is copied before unsetenv,
// which may invalidate the pointer from getenv, and a variable that was not set at the start stays
// unset at the end.
struct ScopedUnsetEnv {
  std::string name;
  std::optional<std::string> saved;
  explicit ScopedUnsetEnv(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
    ::unsetenv(name.c_str());
  }
  ~ScopedUnsetEnv() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
  }
};

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    MURMEX_NEEDS(display && *display, "no X display (DISPLAY is not set)");
    // Static, so GTK is initialised once per process and later tests reuse the answer.
    static bool gtk_ok = gtk_init_check(nullptr, nullptr);
    MURMEX_NEEDS(gtk_ok, "GTK cannot open the display " << display);
  }
};

TEST_F(X11Capture, FocusedWindowTextBecomesTheRecognitionHint) {
  FocusedWindow win("Murmex Capture Window", 1000, 420,
                    "<span font='DejaVu Sans 30'>Kubernetes cluster on GitHub\n"
                    "PostgreSQL replica for Kubernetes\nGitHub Actions deploy</span>");
  ASSERT_TRUE(win.active()) << "the window manager did not focus the test window";

  log::ScopedCapture cap;
  auto bundle = wait_pumping(boost::asio::co_spawn(rt::io(), capture_window_context(), boost::asio::use_future));
  ASSERT_TRUE(bundle.has_value()) << "no bundle from the focused window";
  EXPECT_EQ(bundle->source, WindowContextSource::FocusedWindow);
  EXPECT_EQ(bundle->window_title, "Murmex Capture Window");
  // A lower bound, because the window manager may give the window more room than its default size
  // asks for.
  EXPECT_GE(bundle->image_width, 1000u);
  ASSERT_TRUE(bundle->confidence.has_value());
  EXPECT_EQ(bundle->confidence->scale, 100.0);

  auto hint = bundle->to_stt_prompt_hint();
  ASSERT_TRUE(hint.has_value());
  EXPECT_TRUE(hint->starts_with("Active window: Murmex Capture Window")) << *hint;
  EXPECT_NE(hint->find("Kubernetes"), std::string::npos) << *hint;
  EXPECT_NE(hint->find("GitHub"), std::string::npos) << *hint;
  EXPECT_NE(hint->find("PostgreSQL"), std::string::npos) << *hint;
  EXPECT_TRUE(cap.contains("focused_window_captured"));
  EXPECT_TRUE(cap.contains("window_context_captured"));
}

TEST_F(X11Capture, SmallFocusedWindowFallsBackToTheWholeDisplay) {
  FocusedWindow win("Tiny", 200, 100);
  ASSERT_TRUE(win.active());

  log::ScopedCapture cap;
  auto img = capture_focused_window_image_blocking();
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->source, WindowContextSource::PrimaryMonitor);
  // The fallback picture shows the whole display, so it must not carry the title of the small
  // window that was passed over. The size checks below also pin the pixel layout: four bytes a
  // pixel with no padding between rows.
  EXPECT_FALSE(img->window_title.has_value());
  GdkWindow* root = gdk_get_default_root_window();
  EXPECT_EQ(int(img->image.width), gdk_window_get_width(root));
  EXPECT_EQ(int(img->image.height), gdk_window_get_height(root));
  EXPECT_EQ(img->image.pixels.size(), size_t(img->image.width) * img->image.height * 4);
  const auto* ignored = cap.find("focused_window_ignored_unusable");
  ASSERT_NE(ignored, nullptr);
  EXPECT_TRUE(cap.contains("monitor_fallback_captured"));
}

// Titles name mail subjects, documents and people: the log keeps their length.
TEST_F(X11Capture, WindowTitlesNeverReachTheLog) {
  // Logging goes to real files here, so the search at the end covers the finished text of each
  // line and not just captured records.
  test::TempDir logs;
  ASSERT_TRUE(log::init_logging_at(logs.path(), false));
  const std::string title = "Re: biopsy results for Jane Doe - Mail";
  {
    FocusedWindow win(title.c_str(), 1000, 420);
    ASSERT_TRUE(win.active());
    auto img = capture_focused_window_image_blocking();
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->window_title, title);
  }
  {
    FocusedWindow small("Jane Doe, private", 200, 100);  // too small: logged as unusable
    ASSERT_TRUE(small.active());
    (void)capture_focused_window_image_blocking();
  }
  // Lines still buffered would be missing from the files, and the check that the name is absent
  // could then pass for the wrong reason.
  log::flush();
  std::string all;
  for (const auto& f : std::filesystem::directory_iterator(logs.path())) all += test::read_file(f.path());
  // The counts are the lengths of the two titles above, 38 and 17 characters. Finding them proves
  // that both paths, captured and ignored, did log something.
  EXPECT_NE(all.find("focused_window_captured title_chars=38 "), std::string::npos) << all;
  EXPECT_NE(all.find("focused_window_ignored_unusable title_chars=17 "), std::string::npos) << all;
  EXPECT_EQ(all.find("Jane Doe"), std::string::npos) << all;
}

TEST(X11CaptureWithoutDisplay, YieldsNothing) {
  // A plain TEST rather than the fixture, whose SetUp asks for a display. With DISPLAY gone, both
  // the window list and the monitor fallback must fail and be logged before the capture gives up.
  ScopedUnsetEnv display("DISPLAY");
  log::ScopedCapture cap;
  EXPECT_FALSE(capture_window_context_blocking().has_value());
  EXPECT_TRUE(cap.contains("window_list_failed"));
  EXPECT_TRUE(cap.contains("monitor_list_failed"));
  EXPECT_TRUE(cap.contains("window_context_capture_no_image"));
}

}  // namespace
}  // namespace murmex
