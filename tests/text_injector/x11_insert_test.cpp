// Typing and pasting into a real GTK window on the X display, with the
// clipboard inspected by xclip.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"
#include "support/session.h"
#include "support/x_clipboard_peer.h"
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
    MURMEX_NEEDS(test::has_display(), "no X display");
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

TEST_F(X11Insert, RestoredClipboardIsHandedToAClipboardManagerAtQuit) {
  xclip_owns("UTF8_STRING", "the user's clipboard");
  ASSERT_TRUE(window->focus(window->view()));
  const std::string text = "first\nsecond";
  EXPECT_TRUE(run_with_loop([&] { insert_text(text); }, [&] { return window->view_text() == text; }));
  ASSERT_TRUE(clipboard_becomes("the user's clipboard"));
  test::ClipboardPeer manager({"manager", "answer"});
  ASSERT_TRUE(gtk_app()->iterate_until([&] { return manager.said("ready"); }, 10s)) << manager.output();
  // What the program does as it quits.
  std::optional<bool> stored;
  fw::hand_over_clipboard(fw::Application::kClipboardHandOver, [&](bool s) { stored = s; });
  ASSERT_TRUE(gtk_app()->iterate_until([&] { return stored.has_value(); }, 10s));
  EXPECT_EQ(stored, true);
  EXPECT_TRUE(manager.said("saved:the user's clipboard")) << manager.output();
}

// Another program owns the clipboard and answers each read slowly (its text
// offered last): what could be read within the bound, the text first, comes
// back after the paste.
TEST_F(X11Insert, ASlowClipboardOwnerGetsBackWhatCouldBeReadInTime) {
  struct Case {
    std::string targets, delay_ms;
  };
  for (const Case& c : {Case{"10", "600"}, Case{"200", "40"}}) {
    SCOPED_TRACE(c.targets + " targets at " + c.delay_ms + " ms");
    const std::string users = "the user's text among " + c.targets;
    test::ClipboardPeer owner({"owner", users, c.targets, c.delay_ms});
    ASSERT_TRUE(gtk_app()->iterate_until([&] { return owner.said("ready"); }, 10s)) << owner.output();
    window->clear();
    ASSERT_TRUE(window->focus(window->view()));
    const std::string text = "pasted over\na slow owner";
    EXPECT_TRUE(run_with_loop([&] { insert_text(text); }, [&] { return window->view_text() == text; }));
    EXPECT_TRUE(clipboard_becomes(users));
  }
}

// An owner that never answers: the paste waits for it only so long, and the
// clipboard is not emptied for what could not be saved.
TEST_F(X11Insert, AClipboardOwnerThatNeverAnswersDelaysThePasteByTheBoundOnly) {
  test::ClipboardPeer owner({"owner", "unreadable", "3", "0", "never"});
  ASSERT_TRUE(gtk_app()->iterate_until([&] { return owner.said("ready"); }, 10s)) << owner.output();
  ASSERT_TRUE(window->focus(window->view()));
  const std::string text = "pasted over\na silent owner";
  std::chrono::steady_clock::duration took{};
  EXPECT_TRUE(run_with_loop(
      [&] {
        auto start = std::chrono::steady_clock::now();
        insert_text(text);
        took = std::chrono::steady_clock::now() - start;
      },
      [&] { return window->view_text() == text; }));
  EXPECT_LT(took, 3500ms);
  test::spin(500ms);  // past the restore delay
  EXPECT_EQ(clipboard(), text);
}

}  // namespace
}  // namespace murmex::text_injector
