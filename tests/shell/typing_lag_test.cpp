// Typing into the real program's window on a display without a GPU: keys
// sent through XTest, each field found and read through the accessibility
// bus, and what the screen shows read back from the display. The settings
// window's fields must keep up as a plain page's field does; repainting large
// blurred shadows under an edited field once made every key cost a tenth of a
// second there.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "support/child_process.h"
#include "support/desktop_launch.h"
#include "support/session.h"
#include "support/temp_dir.h"

namespace murmex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Node = std::unique_ptr<AtspiAccessible, Unref>;

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Every node below `root`, depth first, with its role, name and depth.
void visit(AtspiAccessible* root, const std::function<void(Node, const std::string&, const std::string&, int)>& fn,
           int depth = 0) {
  if (depth > 60) return;
  GError* error = nullptr;
  const int n = atspi_accessible_get_child_count(root, &error);
  g_clear_error(&error);
  for (int i = 0; i < n; ++i) {
    Node child(atspi_accessible_get_child_at_index(root, i, &error));
    g_clear_error(&error);
    if (!child) continue;
    const std::string role = take(atspi_accessible_get_role_name(child.get(), &error));
    g_clear_error(&error);
    const std::string name = take(atspi_accessible_get_name(child.get(), &error));
    g_clear_error(&error);
    AtspiAccessible* raw = child.get();
    fn(Node(ATSPI_ACCESSIBLE(g_object_ref(raw))), role, name, depth);
    visit(raw, fn, depth + 1);
  }
}

// The nodes with this role and name, in tree order.
std::vector<Node> find_all(AtspiAccessible* root, const std::string& role, const std::string& name) {
  std::vector<Node> out;
  visit(root, [&](Node n, const std::string& r, const std::string& nm, int) {
    if (r == role && nm == name) out.push_back(std::move(n));
  });
  return out;
}

Node find_node(AtspiAccessible* root, const std::string& role, const std::string& name) {
  auto all = find_all(root, role, name);
  return all.empty() ? nullptr : std::move(all.front());
}

// Roles and names of the tree below `root`, for a failure's message.
std::string describe(AtspiAccessible* root) {
  std::string out;
  visit(root, [&](Node, const std::string& r, const std::string& nm, int depth) {
    if (!nm.empty()) out += std::string(static_cast<size_t>(depth), ' ') + r + " '" + nm + "'\n";
  });
  return out;
}

// The accessible application of the process.
Node application_of(pid_t pid) {
  Node desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  const int n = atspi_accessible_get_child_count(desktop.get(), &error);
  g_clear_error(&error);
  for (int i = 0; i < n; ++i) {
    Node app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    g_clear_error(&error);
    if (app && static_cast<pid_t>(atspi_accessible_get_process_id(app.get(), &error)) == pid) return app;
    g_clear_error(&error);
  }
  return nullptr;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

std::optional<Rect> extents(AtspiAccessible* node) {
  AtspiComponent* c = atspi_accessible_get_component_iface(node);
  if (!c) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &error);
  g_clear_error(&error);
  g_object_unref(c);
  if (!r) return std::nullopt;
  Rect out{r->x, r->y, r->width, r->height};
  g_free(r);
  if (out.w <= 0 || out.h <= 0) return std::nullopt;
  return out;
}

std::string text_of(AtspiAccessible* node) {
  AtspiText* t = atspi_accessible_get_text_iface(node);
  if (!t) return "";
  GError* error = nullptr;
  std::string out = take(atspi_text_get_text(t, 0, -1, &error));
  g_clear_error(&error);
  g_object_unref(t);
  return out;
}

class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  Display* d() { return d_; }

  void click(const Rect& r) {
    XTestFakeMotionEvent(d_, -1, r.x + r.w / 2, r.y + r.h / 2, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

  void key(KeySym sym, unsigned modifier_sym = 0) {
    const KeyCode mod = modifier_sym ? XKeysymToKeycode(d_, modifier_sym) : 0;
    const KeyCode code = XKeysymToKeycode(d_, sym);
    if (mod) XTestFakeKeyEvent(d_, mod, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    if (mod) XTestFakeKeyEvent(d_, mod, False, CurrentTime);
    XSync(d_, False);
  }

  // The rightmost column of text ink inside the field (dark pixels; the
  // muted placeholder is lighter), or -1. It grows by a glyph per key shown.
  int ink_right(const Rect& field) {
    const int inset = 4;
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), field.x + inset, field.y + inset, field.w - 2 * inset,
                            field.h - 2 * inset, AllPlanes, ZPixmap);
    if (!img) return -1;
    int right = -1;
    for (int y = 0; y < img->height; ++y)
      for (int x = img->width - 1; x > right; --x) {
        const unsigned long p = XGetPixel(img, x, y);
        const int luma = (299 * ((p >> 16) & 255) + 587 * ((p >> 8) & 255) + 114 * (p & 255)) / 1000;
        if (luma < 90) {
          right = x;
          break;
        }
      }
    XDestroyImage(img);
    return right;
  }

 private:
  Display* d_;
};

// One program under test, with every folder in a scratch home.
class TypingLag : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
    MURMEX_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus for the accessibility bus");
    ASSERT_NE(screen.d(), nullptr);
    int event, error, major, minor;
    ASSERT_TRUE(XTestQueryExtension(screen.d(), &event, &error, &major, &minor));
    if (!window_manager_running(screen.d())) {
      wm = spawn({"openbox", "--sm-disable"}, {"HOME=" + home.path().string()}, home / "openbox.txt");
      ASSERT_TRUE(wait_for([&] { return window_manager_running(screen.d()); }, 10s));
    }
    ASSERT_GE(atspi_init(), 0);
    std::vector<std::string> env = scratch_program_env(home.path());
    env.insert(env.end(), {"MURMEX_UI_DIR=", "LANGUAGE=en", "LC_ALL=C.UTF-8"});
    program = spawn({std::string(MURMEX_BIN_DIR) + "/murmex"}, env, home / "out.txt");
    ASSERT_GT(program, 0);
    ASSERT_TRUE(wait_for([&] { return (app = application_of(program)) != nullptr; }, 60s))
        << "the program never joined the accessibility bus:\n"
        << read_file(home / "out.txt");
    // A first start shows the onboarding; its footer's Skip closes it. A
    // click that lands while the dialog is still settling is lost, so it is
    // clicked again until the dialog is gone.
    bool closed = false;
    for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
      Node skip = wait_node("push button", "Skip", 60s, /*last=*/true);
      if (!skip) break;
      click(skip.get());
      closed = wait_for([&] { return !find_node(app.get(), "dialog", "Permissions"); }, 10s);
    }
    ASSERT_TRUE(closed) << "the onboarding did not close:\n" << read_file(home / "out.txt");
  }

  void TearDown() override {
    if (program > 0) (void)stop_child(program);
    if (wm > 0) (void)stop_child(wm);
  }

  // Waits for a node; with `last`, the last of its kind in the tree (the
  // onboarding's footer button rather than its close button of the same name).
  Node wait_node(const std::string& role, const std::string& name, std::chrono::milliseconds timeout,
                 bool last = false) {
    Node found;
    wait_for(
        [&] {
          found = find_node(app.get(), role, name);
          return found && extents(found.get());
        },
        timeout);
    if (found && last) {
      // Both share the name; the footer's lies lower in the window.
      std::vector<Node> all = find_all(app.get(), role, name);
      int lowest = extents(found.get())->y;
      for (auto& n : all) {
        auto r = extents(n.get());
        if (r && r->y > lowest) {
          lowest = r->y;
          found = std::move(n);
        }
      }
    }
    return found;
  }

  void click(AtspiAccessible* node) {
    auto r = extents(node);
    ASSERT_TRUE(r);
    screen.click(*r);
  }

  // Types `count` letters `gap` apart into the field and returns how long
  // after its key the last one showed on the screen.
  std::chrono::milliseconds type_into(AtspiAccessible* field, int count = 30, std::chrono::milliseconds gap = 12ms) {
    auto rect = extents(field);
    EXPECT_TRUE(rect);
    if (!rect) return 0ms;
    screen.click(*rect);
    std::this_thread::sleep_for(300ms);
    screen.key(XK_a, XK_Control_L);
    screen.key(XK_BackSpace);
    EXPECT_TRUE(wait_for([&] { return text_of(field).empty(); }, 5s));
    std::this_thread::sleep_for(500ms);  // the empty field painted

    for (int i = 0; i < count; ++i) {
      screen.key(XK_x);
      std::this_thread::sleep_for(gap);
    }
    const auto last_key = Clock::now();

    // What the field shows, until it has not grown for a while.
    std::vector<std::pair<Clock::time_point, int>> seen;
    auto grown = last_key;
    int widest = -1;
    while (Clock::now() - grown < 1500ms && Clock::now() - last_key < 20s) {
      const int right = screen.ink_right(*rect);
      const auto now = Clock::now();
      seen.emplace_back(now, right);
      if (right > widest + 3) grown = now;  // the caret's blink moves it by a pixel or two
      widest = std::max(widest, right);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(text_of(field), std::string(static_cast<size_t>(count), 'x'));
    // The last letter is on screen once the ink reaches its final width.
    for (const auto& [t, right] : seen)
      if (right >= widest - 3)
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(t - last_key));
    return 20s;
  }

  TempDir home;
  Screen screen;
  pid_t wm = -1;
  pid_t program = -1;
  Node app;
};

TEST_F(TypingLag, TheSettingsWindowsFieldsKeepUpAsThePagesFieldDoes) {
  std::vector<long> page_ms, settings_ms;
  // Rounds interleaved, so a busy machine slows both fields alike.
  for (int round = 0; round < 3; ++round) {
    Node dictionary = wait_node("link", "Dictionary", 10s);
    ASSERT_TRUE(dictionary) << describe(app.get());
    click(dictionary.get());
    Node word = wait_node("entry", "Add a word or phrase", 10s);
    ASSERT_TRUE(word) << describe(app.get());
    page_ms.push_back(type_into(word.get()).count());

    Node settings = wait_node("push button", "Settings", 10s);
    ASSERT_TRUE(settings);
    click(settings.get());
    Node models = wait_node("push button", "Models", 10s);
    ASSERT_TRUE(models) << describe(app.get());
    click(models.get());
    Node polish = wait_node("page tab", "Polish", 10s);
    ASSERT_TRUE(polish) << describe(app.get());
    click(polish.get());
    Node server = wait_node("entry", "Server program", 10s);
    ASSERT_TRUE(server) << "the Polish tab offers a server program field when none is installed:\n"
                        << describe(app.get());
    settings_ms.push_back(type_into(server.get()).count());
    screen.key(XK_Escape);  // closes the settings
    ASSERT_TRUE(wait_for([&] { return !find_node(app.get(), "entry", "Server program"); }, 10s));
  }
  const long page = *std::min_element(page_ms.begin(), page_ms.end());
  const long settings = *std::min_element(settings_ms.begin(), settings_ms.end());
  std::printf("last key to its paint, ms: page field %ld, settings field %ld\n", page, settings);
  // Each field's best round. Repainting the shadows once cost 80 ms a key
  // against the page's 10 ms: seconds behind, far beyond this bound.
  EXPECT_LE(settings, 6 * page + 1000) << "the settings window's field lags behind the keyboard";
}

}  // namespace
}  // namespace murmex::test
