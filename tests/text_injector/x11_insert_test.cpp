// Typing and pasting into a real GTK window on the X display, with the
// clipboard inspected by xclip.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"
#include "text_injector/display_session.h"
#include "text_injector/injector.h"
#include "text_injector/platform/platform.h"

// Xlib's macros (None, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmex::text_injector {
namespace {

// A 1x1 PNG.
const std::vector<uint8_t> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
    0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
    0x60, 0x82};

class X11Insert : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_display()) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(gtk_app()) << "GTK did not start";
    window = std::make_unique<test::TestWindow>();
  }
  void TearDown() override {
    window.reset();
    test::spin(50ms);
  }

  // Hands the clipboard to xclip (which keeps serving it in the background)
  // and waits until it does.
  void xclip_owns(const std::string& type, const std::string& bytes) {
    auto file = dir / "clip.bin";
    test::write_file(file, bytes);
    ASSERT_EQ(run_program({"xclip", "-selection", "clipboard", "-t", type, "-i", file.string()}).code, 0);
    ASSERT_TRUE(gtk_app()->iterate_until([&] { return clipboard(type) == bytes; }, 10s));
  }
  std::string clipboard(const std::string& type = "UTF8_STRING") {
    auto r = run_program({"xclip", "-selection", "clipboard", "-t", type, "-o"});
    return r.code == 0 ? r.out : std::string("<unreadable>");
  }
  // Keeps asking until the clipboard holds `want` (the restore follows the
  // paste by a little).
  bool clipboard_becomes(const std::string& want, const std::string& type = "UTF8_STRING") {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      if (clipboard(type) == want) return true;
      test::spin(50ms);
    }
    return false;
  }

  test::TempDir dir;
  std::unique_ptr<test::TestWindow> window;
};

TEST_F(X11Insert, TypesUnicodeIntoTheFocusedEntry) {
  ASSERT_TRUE(window->focus(window->entry()));
  const std::string text = "Grüße, café 你好 ok";
  EXPECT_TRUE(run_with_loop([&] { insert_text(text); }, [&] { return window->entry_text() == text; }));
  EXPECT_EQ(window->entry_text(), text);
}

TEST_F(X11Insert, PastesMultiLineTextAndRestoresTheClipboardText) {
  xclip_owns("UTF8_STRING", "the user's clipboard");
  ASSERT_TRUE(window->focus(window->view()));
  const std::string text = "first line\nsecond line, ünïcode\nthird";
  EXPECT_TRUE(run_with_loop([&] { insert_text(text); }, [&] { return window->view_text() == text; }));
  EXPECT_EQ(window->view_text(), text);
  EXPECT_TRUE(clipboard_becomes("the user's clipboard"));
}

TEST_F(X11Insert, RestoresAnImageOnTheClipboard) {
  const std::string png(kPng.begin(), kPng.end());
  xclip_owns("image/png", png);
  ASSERT_TRUE(window->focus(window->view()));
  const std::string text = "pasted\nover an image";
  EXPECT_TRUE(run_with_loop([&] { insert_text(text); }, [&] { return window->view_text() == text; }));
  EXPECT_TRUE(clipboard_becomes(png, "image/png"));
  EXPECT_NE(clipboard("TARGETS").find("image/png"), std::string::npos);
  // A clipboard manager may take the contents over when murmex quits.
  EXPECT_NE(clipboard("TARGETS").find("SAVE_TARGETS"), std::string::npos);
}

TEST_F(X11Insert, EmptyClipboardStaysEmpty) {
  // Take the clipboard and drop it, so nobody owns it.
  ASSERT_TRUE(window->focus(window->view()));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "x", 1);
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  const std::string text = "a\nb";
  EXPECT_TRUE(run_with_loop([&] { insert_text(text); }, [&] { return window->view_text() == text; }));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && clipboard() != "<unreadable>") test::spin(50ms);
  EXPECT_EQ(clipboard(), "<unreadable>");
}

TEST_F(X11Insert, ATargetReadingThePastedTextTwiceGetsItBothTimes) {
  xclip_owns("UTF8_STRING", "the user's clipboard");
  auto cb = platform::gtk_clipboard();
  std::atomic<bool> restored = false;
  ASSERT_TRUE(run_with_loop([&] {
    auto saved = cb->save();
    ASSERT_TRUE(saved && *saved);
    ASSERT_TRUE(cb->write_text("the pasted text"));
    cb->schedule_restore(std::move(*saved), 100ms, 1500ms, [&](platform::RestoreOutcome) { restored = true; });
  }));
  // A browser under load: its first read comes late, the second one a
  // little after it (Chromium reads twice for one paste).
  test::spin(150ms);
  EXPECT_EQ(clipboard(), "the pasted text");
  test::spin(40ms);
  EXPECT_EQ(clipboard(), "the pasted text") << "restored between two reads of one paste";
  EXPECT_TRUE(gtk_app()->iterate_until([&] { return restored.load(); }, 5s));
  EXPECT_TRUE(clipboard_becomes("the user's clipboard"));
}

// A clipboard manager: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS,
// reads the clipboard's UTF8_STRING and keeps it.
class ClipboardManager {
 public:
  ClipboardManager() : dpy_(XOpenDisplay(nullptr)) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, atom("CLIPBOARD_MANAGER"), win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  std::string saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  void serve() {
    while (!stop_) {
      if (!XPending(dpy_)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != SelectionRequest || e.xselectionrequest.target != atom("SAVE_TARGETS")) continue;
      const XSelectionRequestEvent req = e.xselectionrequest;
      XConvertSelection(dpy_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("MURMEX_SAVED"), win_, CurrentTime);
      XFlush(dpy_);
      for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        XEvent n;
        if (!XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &n)) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (n.xselection.property != None &&
            XGetWindowProperty(dpy_, win_, n.xselection.property, 0, 1 << 16, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success && data) {
          std::lock_guard lock(mutex_);
          saved_.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
        break;
      }
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.property = req.property;
      reply.xselection.time = req.time;
      XSendEvent(dpy_, req.requestor, False, 0, &reply);
      XFlush(dpy_);
    }
  }

  Display* dpy_;
  Window win_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::string saved_;
};

TEST_F(X11Insert, RestoredClipboardIsHandedToAClipboardManager) {
  xclip_owns("UTF8_STRING", "the user's clipboard");
  ASSERT_TRUE(window->focus(window->view()));
  const std::string text = "first\nsecond";
  EXPECT_TRUE(run_with_loop([&] { insert_text(text); }, [&] { return window->view_text() == text; }));
  ASSERT_TRUE(clipboard_becomes("the user's clipboard"));
  // What GTK does for every clipboard it may store when the program quits.
  ClipboardManager manager;
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(manager.saved(), "the user's clipboard");
}

}  // namespace
}  // namespace murmex::text_injector
