// The real manager with the real X11 keyboard runner, driven by xdotool and
// XTEST on the test display. The dictation road is a recorder of calls.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "support/child_process.h"
#include "support/session.h"
#include "commands/hotkey.h"
#include "fakes.h"
#include "shortcut/hotkey_codec.h"
#include "logging/log.h"
#include "shortcut/injection_guard.h"
#include "shortcut/manager.h"
#include "shortcut/platform/x11_platform.h"
#include "state/app_state.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "utils/startup_notices.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace murmex::shortcut {
namespace {

using namespace std::chrono_literals;
using test::RecordingRecorder;
using test::ScopedSink;

constexpr auto kTimeout = 15s;

// Runs a program with its arguments (no shell) and waits for it.
int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return murmex::test::exit_code_within(pid, std::chrono::seconds(30));
}

int xdotool(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args);
  return run_program(argv);
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

bool has_record(const log::ScopedCapture& cap, std::string_view message, std::string_view field = {},
                std::string_view value = {}) {
  for (const auto& r : cap.records()) {
    if (r.message != message) continue;
    if (field.empty()) return true;
    for (const auto& f : r.fields)
      if (f.name == field && f.value == value) return true;
  }
  return false;
}

// A record of that name logged after the first `from` records.
bool has_record_after(const log::ScopedCapture& cap, size_t from, std::string_view message) {
  const auto records = cap.records();
  for (size_t i = from; i < records.size(); ++i)
    if (records[i].message == message) return true;
  return false;
}

int xdotool_key(std::initializer_list<std::string> keys) {
  std::vector<std::string> argv{"xdotool", "key"};
  argv.insert(argv.end(), keys);
  return run_program(argv);
}

// A focused window of our own that records the keys it receives.
class FocusWindow {
 public:
  FocusWindow() {
    display_ = XOpenDisplay(nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // no window manager in the way
    attrs.event_mask = KeyPressMask | StructureNotifyMask | FocusChangeMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(display_, window_);
    XEvent e;
    do XNextEvent(display_, &e);
    while (e.type != MapNotify);
    focus();
  }
  // A window manager that is still starting may take the focus away; ask
  // until the window has it.
  bool focus() {
    return wait_until([&] {
      XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
      XSync(display_, False);
      return focused();
    });
  }
  ~FocusWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool focused() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
  }
  // Types `keys` with xdotool and returns the keysyms this window got until
  // `until` (included), or nothing on time-out. The window manager may take the focus back late while it
  // settles after another test's windows closed; keys typed while the focus
  // was away are typed again (three tries).
  std::vector<KeySym> type(std::initializer_list<std::string> keys, KeySym until) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!focus()) return {};
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
      }
      if (xdotool_key(keys) != 0) return {};
      bool lost = false;
      auto got = presses_until(keysym, until, lost);
      if (!lost) return got;
      std::fprintf(stderr, "focus taken away while typing; typing again\n");
    }
    return {};
  }
  // The same by keycode, whatever the layout.
  std::vector<unsigned long> keycodes_until(unsigned int until) {
    bool lost = false;
    return presses_until([](XKeyEvent& e) { return static_cast<unsigned long>(e.keycode); }, until, lost);
  }

 private:
  static unsigned long keysym(XKeyEvent& e) { return static_cast<unsigned long>(XLookupKeysym(&e, 0)); }

  // Empty on time-out, or with `lost` set when the focus left this window
  // for good (not for a key grab) before `until` came.
  template <typename Key>
  std::vector<unsigned long> presses_until(Key key, unsigned long until, bool& lost) {
    std::vector<unsigned long> got;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == FocusOut && e.xfocus.mode == NotifyNormal && e.xfocus.detail != NotifyInferior) {
          lost = true;
          return {};
        }
        if (e.type != KeyPress) continue;
        got.push_back(key(e.xkey));
        if (got.back() == until) return got;
      }
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  Display* display_ = nullptr;
  Window window_ = 0;
};

// X keycodes (evdev + 8): they name the physical key on every layout.
constexpr int kSuperL = 133;
constexpr int kRightAlt = 108;      // AltGr on German and French
constexpr int kSlashPosition = 61;  // "/" on US, "-" on German, "!" on French, "." on Russian, "z" on Dvorak
constexpr int kOnePosition = 10;    // "1" on US, "&" on French
constexpr int kXPosition = 53;
constexpr int kLeftCtrl = 37;
constexpr int kCapsPosition = 66;
constexpr int kSpace = 65;
constexpr int kKPosition = 45;
constexpr int kAPosition = 38;
constexpr int kIsoKey = 94;  // between left Shift and Z on ISO keyboards
constexpr int kJisRo = 97;
constexpr int kHome = 110;

// Another X client holding Super+K, as a program with that hotkey does.
Display* another_program_holding_super_k() {
  Display* other = XOpenDisplay(nullptr);
  if (!other) return nullptr;
  XGrabKey(other, kKPosition, Mod4Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  return other;
}

// Presses (true) and releases keys by keycode through XTEST, as a real
// keyboard would, without going through any layout.
void fake_keys(std::initializer_list<std::pair<int, bool>> keys) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (auto [kc, down] : keys) XTestFakeKeyEvent(d, static_cast<unsigned>(kc), down ? True : False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// The test display's keyboard layout for a while; US again at the end.
class ScopedLayout {
 public:
  ScopedLayout() = default;
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;
  ~ScopedLayout() { (void)set({"us"}, 0); }
  // setxkbmap arguments after -layout, and keyboard options (none unless
  // given); then locks the given group. Gives what the key at the US slash
  // position now types, to show the layout took effect.
  std::string set(const std::vector<std::string>& layout, int group, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"setxkbmap", "-layout"};
    argv.insert(argv.end(), layout.begin(), layout.end());
    if (layout.size() == 1) argv.insert(argv.end(), {"-variant", ""});
    argv.insert(argv.end(), {"-option", ""});
    for (const auto& o : options) argv.insert(argv.end(), {"-option", o});
    if (run_program(argv) != 0) return "setxkbmap failed";
    Display* d = XOpenDisplay(nullptr);
    if (!d) return "no display";
    XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(d, False);
    const char* name = XKeysymToString(XkbKeycodeToKeysym(d, kSlashPosition, group, 0));
    std::string typed = name ? name : "none";
    XCloseDisplay(d);
    return typed;
  }
};

class X11ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    MURMEX_NEEDS(display && *display, "no X display");
    if (wayland_session_reason()) GTEST_SKIP() << "Wayland session";
    state = std::make_shared<AppState>();
    recorder = std::make_shared<RecordingRecorder>(state);
    manager = ShortcutManager::create();
    ASSERT_TRUE(manager->start({state, recorder}));
    ASSERT_TRUE(manager->register_profile("dictate", ShortcutProfile::default_dictate()));
    ASSERT_TRUE(wait_until([&] { return has_record(cap, "shortcut_keyboard_runner_started"); }))
        << "the keyboard runner did not start";
    ASSERT_TRUE(wait_for_grabs());
  }
  void TearDown() override {
    manager.reset();
    // A test that failed half-way leaves no key held and Caps Lock off for the next.
    if (Display* d = XOpenDisplay(nullptr)) {
      for (int kc : {37, 50, 64, 105, 108, 133, 134}) XTestFakeKeyEvent(d, static_cast<unsigned>(kc), False, CurrentTime);
      XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
      XSync(d, False);
      XCloseDisplay(d);
    }
  }

  uint64_t snapshot_version() {
    uint64_t v = 0;
    manager->run_on_owner([&](OwnerCore& core) { v = core.snapshot()->version(); });
    return v;
  }
  // The runner has applied what the owner thread last published.
  bool wait_for_grabs() {
    const auto v = std::to_string(snapshot_version());
    return wait_until([&] { return has_record(cap, "shortcut_key_grabs_applied", "snapshot_version", v); });
  }

  log::ScopedCapture cap;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingRecorder> recorder;
  std::shared_ptr<ShortcutManager> manager;
};

TEST_F(X11ShortcutTest, HoldHotkeyStartsAndStopsARecording) {
  FocusWindow window;
  ASSERT_TRUE(xdotool({"keydown", "super+slash"}) == 0);
  ASSERT_TRUE(recorder->wait_calls(1, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[0], "start:Cmd+Slash");
  // The recording armed its cancel key.
  std::optional<uint64_t> cancel;
  manager->run_on_owner([&](OwnerCore& core) { cancel = core.cancel_registration(); });
  EXPECT_EQ(cancel, state->task_counter.load());
  ASSERT_TRUE(xdotool({"keyup", "slash", "super"}) == 0);
  ASSERT_TRUE(recorder->wait_calls(2, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[1], "stop");

  // The hotkey's key never reached the focused window (the modifier alone
  // does, as any modifier press does); a plain key does.
  const auto keys = window.type({"x"}, XK_x);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_slash), 0);
}

// The Shortcuts page switches the dictate profile from hold to toggle; the
// next two presses start and then stop a recording.
TEST_F(X11ShortcutTest, HoldProfileSwitchedToToggleStartsAndStopsOnTwoPresses) {
  ::murmex::test::TempDir home;
  ::murmex::test::ScopedHome scoped(home.path());
  AppPaths::reset_for_tests();
  ScopedSink sink;
  commands::register_hotkey_commands();
  install_shortcut_manager(manager);
  const commands::Json profile = {{"hotkey", "Cmd+Slash"},
                                  {"trigger_mode", "toggle"},
                                  {"action", {{"Record", {{"polish_template_id", nullptr}}}}}};
  commands::Result result = std::unexpected(std::string("no answer"));
  commands::dispatch(state, "update_shortcut_profile", {{"key", "dictate"}, {"profile", profile}},
                     [&](commands::Result r) { result = std::move(r); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(state->settings.lock()->shortcut_profiles.dictate.trigger_mode, TriggerMode::Toggle);
  EXPECT_EQ(sink->named("settings-changed").size(), 1u);
  ASSERT_TRUE(wait_for_grabs());

  FocusWindow window;
  ASSERT_EQ(xdotool({"key", "super+slash"}), 0);
  ASSERT_TRUE(recorder->wait_calls(1, kTimeout));
  std::this_thread::sleep_for(200ms);  // the release must not stop a toggle recording
  EXPECT_EQ(recorder->snapshot_calls(), std::vector<std::string>{"start:Cmd+Slash"});
  EXPECT_TRUE(state->is_recording);
  ASSERT_EQ(xdotool({"key", "super+slash"}), 0);
  ASSERT_TRUE(recorder->wait_calls(2, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[1], "stop");
  EXPECT_FALSE(state->is_recording);
  install_shortcut_manager(nullptr);
  AppPaths::reset_for_tests();
}

TEST_F(X11ShortcutTest, EscapeIsWithheldOnlyWhileRegistered) {
  FocusWindow window;
  EXPECT_EQ(window.type({"Escape", "x"}, XK_x), (std::vector<KeySym>{XK_Escape, XK_x}));

  ASSERT_TRUE(manager->register_cancel(41));
  ASSERT_TRUE(wait_for_grabs());
  EXPECT_EQ(window.type({"Escape", "x"}, XK_x), std::vector<KeySym>{XK_x});
  ASSERT_TRUE(recorder->wait_calls(1, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[0], "cancel");

  ASSERT_TRUE(manager->unregister_cancel_for_task(41));
  ASSERT_TRUE(wait_for_grabs());
  EXPECT_EQ(window.type({"Escape", "x"}, XK_x), (std::vector<KeySym>{XK_Escape, XK_x}));
}

// Escape pressed together with the hold hotkey (one batch of key events)
// cancels the recording: also when it reaches the keyboard runner while the
// recording is still starting and has not armed its cancel key. The chord's
// keys and the Escape never reach the focused window, and the hotkey's
// release stops nothing.
TEST_F(X11ShortcutTest, EscapeRightAfterTheHoldHotkeyCancels) {
  constexpr int kEscape = 9;
  FocusWindow window;
  size_t calls = 0;
  for (bool slow_start : {true, false}) {
    SCOPED_TRACE(slow_start ? "the start still under way" : "as fast as it goes");
    auto go_on = std::make_shared<std::promise<void>>();
    if (slow_start) {
      auto gate = go_on->get_future().share();
      recorder->set_while_starting([gate] { (void)gate.wait_for(kTimeout); });
    }
    ASSERT_TRUE(window.focus());
    fake_keys({{kSuperL, true}, {kSlashPosition, true}, {kEscape, true}});
    ASSERT_TRUE(recorder->wait_calls(calls + 1, kTimeout));
    if (slow_start) {
      // The runner reads the three keys while the start waits: a settle,
      // which can only make this case pass more easily, never fail.
      std::this_thread::sleep_for(300ms);
      recorder->set_while_starting(nullptr);
      go_on->set_value();
    }
    ASSERT_TRUE(recorder->wait_calls(calls + 2, kTimeout));
    fake_keys({{kEscape, false}, {kSlashPosition, false}, {kSuperL, false}, {kXPosition, true}, {kXPosition, false}});
    const auto typed = window.keycodes_until(kXPosition);
    ASSERT_FALSE(typed.empty());
    EXPECT_EQ(std::count(typed.begin(), typed.end(), kSlashPosition), 0);
    EXPECT_EQ(std::count(typed.begin(), typed.end(), kEscape), 0);
    // A plain hold afterwards: a stop left over from the chord would come
    // before its start.
    fake_keys({{kSuperL, true}, {kSlashPosition, true}});
    ASSERT_TRUE(recorder->wait_calls(calls + 3, kTimeout));
    fake_keys({{kSlashPosition, false}, {kSuperL, false}});
    ASSERT_TRUE(recorder->wait_calls(calls + 4, kTimeout));
    const auto got = recorder->snapshot_calls();
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(calls), got.end()),
              (std::vector<std::string>{"start:Cmd+Slash", "cancel", "start:Cmd+Slash", "stop"}));
    calls = got.size();
  }
}

TEST_F(X11ShortcutTest, CaptureReportsTheSidedHotkey) {
  ScopedSink sink;
  ASSERT_TRUE(manager->start_recording_capture());
  ASSERT_TRUE(wait_for_grabs());
  ASSERT_EQ(xdotool({"keydown", "Super_L", "k"}), 0);
  ASSERT_EQ(xdotool({"keyup", "k", "Super_L"}), 0);
  ASSERT_TRUE(sink->wait_for("hotkey-captured", kTimeout));
  const auto captured = sink->named("hotkey-captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].payload, "CmdLeft+K");
  EXPECT_EQ(manager->peek_recording_capture(), "CmdLeft+K");
  auto stopped = manager->stop_recording_capture();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, "CmdLeft+K");
  EXPECT_TRUE(recorder->snapshot_calls().empty());
}

TEST_F(X11ShortcutTest, KeysTypedByTheProgramItselfAreIgnored) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode super = XKeysymToKeycode(d, XK_Super_L);
  const KeyCode slash = XKeysymToKeycode(d, XK_slash);
  {
    InjectionGuard guard;
    for (auto [kc, down] : {std::pair{super, True}, {slash, True}, {slash, False}, {super, False}}) {
      note_injected_key(kc, down);
      XTestFakeKeyEvent(d, kc, down, CurrentTime);
    }
    XSync(d, False);
  }
  XCloseDisplay(d);
  ASSERT_TRUE(wait_until([] { return !injection_in_progress(); }));
  ASSERT_EQ(xdotool({"keydown", "super+slash"}), 0);
  ASSERT_EQ(xdotool({"keyup", "slash", "super"}), 0);
  ASSERT_TRUE(recorder->wait_calls(2, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls(), (std::vector<std::string>{"start:Cmd+Slash", "stop"}));
  // One record per typed key: below the default level, and never the key
  // (the keys would spell out the dictated text).
  size_t ignored = 0;
  for (const auto& r : cap.records()) {
    if (r.message != "shortcut_ignoring_self_generated_event") continue;
    ++ignored;
    EXPECT_EQ(r.level, log::Level::Debug);
    for (const auto& f : r.fields) EXPECT_NE(f.name, "code");
  }
  EXPECT_GT(ignored, 0u);
}

// Other programs type through XTEST too (remote desktops, on-screen
// keyboards, xdotool). Their keys count while we type and just after, ours
// never do: a modifier they let go of meanwhile is up, a hotkey they press
// meanwhile fires and ends, and a modifier of theirs that our typing lets go
// and presses again stays held.
TEST_F(X11ShortcutTest, OtherProgramsXTestKeysCountWhileWeType) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto inject = [&](std::initializer_list<std::pair<int, bool>> keys) {
    for (auto [kc, down] : keys) {
      note_injected_key(static_cast<unsigned>(kc), down);
      XTestFakeKeyEvent(d, static_cast<unsigned>(kc), down ? True : False, CurrentTime);
    }
    XSync(d, False);
  };
  size_t calls = 0;
  auto dictate = [&] {
    ASSERT_EQ(xdotool({"keydown", "super+slash"}), 0);
    ASSERT_TRUE(recorder->wait_calls(++calls, kTimeout));
    EXPECT_EQ(recorder->snapshot_calls().back(), "start:Cmd+Slash");
    ASSERT_EQ(xdotool({"keyup", "slash", "super"}), 0);
    ASSERT_TRUE(recorder->wait_calls(++calls, kTimeout));
    EXPECT_EQ(recorder->snapshot_calls().back(), "stop");
  };
  for (const char* modifier : {"ctrl", "shift", "alt"}) {
    SCOPED_TRACE(modifier);
    for (bool while_typing : {true, false}) {
      ASSERT_EQ(xdotool({"keydown", modifier}), 0);
      {
        InjectionGuard guard;
        inject({{kAPosition, true}, {kAPosition, false}});
        if (while_typing) ASSERT_EQ(xdotool({"keyup", modifier}), 0);
      }
      if (!while_typing) ASSERT_EQ(xdotool({"keyup", modifier}), 0);  // within the grace period
      ASSERT_TRUE(wait_until([] { return !injection_in_progress(); }));
      dictate();
    }
  }
  {
    InjectionGuard guard;
    inject({{kAPosition, true}, {kAPosition, false}});
    dictate();  // its release comes through our active grab
  }
  ASSERT_EQ(xdotool({"keydown", "super"}), 0);
  {
    InjectionGuard guard;
    inject({{kSuperL, false}, {kAPosition, true}, {kAPosition, false}, {kSuperL, true}});
  }
  ASSERT_TRUE(wait_until([] { return !injection_in_progress(); }));
  ASSERT_EQ(xdotool({"key", "slash"}), 0);
  calls += 2;
  ASSERT_TRUE(recorder->wait_calls(calls, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[calls - 2], "start:Cmd+Slash");
  ASSERT_EQ(xdotool({"keyup", "super"}), 0);
  EXPECT_EQ(recorder->snapshot_calls().size(), calls);
  XCloseDisplay(d);
}

// Keyboard options move modifiers: Caps Lock made Control (ctrl:nocaps, or
// swapped with left Ctrl) is a Ctrl key for hotkeys, for their grabs and for
// a capture, and the key that became Caps Lock is no Ctrl.
TEST_F(X11ShortcutTest, ModifiersAreWhatTheKeyboardOptionsMakeThem) {
  ScopedSink sink;
  const ShortcutProfile profile{"Ctrl+Space", TriggerMode::Hold, {}};
  state->settings.lock()->shortcut_profiles.custom = profile;
  ASSERT_TRUE(manager->register_profile("custom", profile));
  ASSERT_TRUE(wait_for_grabs());
  ScopedLayout layout;
  FocusWindow window;
  struct Case {
    const char* option;
    int caps_lock;  // the key now acting as Caps Lock, if any
  };
  const Case cases[] = {{"ctrl:nocaps", 0}, {"ctrl:swapcaps", kLeftCtrl}};
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const size_t from = cap.records().size();
    ASSERT_EQ(layout.set({"us"}, 0, {c.option}), "slash");
    ASSERT_TRUE(wait_until([&] { return has_record_after(cap, from, "shortcut_modifier_keys_read"); }));
    ASSERT_TRUE(window.focus());
    // Ctrl held: Super + / is no dictate hotkey.
    fake_keys({{kCapsPosition, true}, {kSuperL, true}, {kSlashPosition, true}, {kSlashPosition, false},
               {kSuperL, false}, {kCapsPosition, false}, {kXPosition, true}, {kXPosition, false}});
    ASSERT_FALSE(window.keycodes_until(kXPosition).empty());
    if (c.caps_lock) {
      // Pressed twice: Caps Lock ends as it was.
      fake_keys({{c.caps_lock, true}, {kSpace, true}, {kSpace, false}, {c.caps_lock, false}, {c.caps_lock, true},
                 {c.caps_lock, false}, {kXPosition, true}, {kXPosition, false}});
      const auto keys = window.keycodes_until(kXPosition);
      EXPECT_EQ(std::count(keys.begin(), keys.end(), kSpace), 1);
    }
    fake_keys({{kCapsPosition, true}, {kSpace, true}});
    ASSERT_TRUE(recorder->wait_calls(++calls, kTimeout));
    EXPECT_EQ(recorder->snapshot_calls().back(), "start:Ctrl+Space");
    fake_keys({{kSpace, false}, {kCapsPosition, false}, {kXPosition, true}, {kXPosition, false}});
    ASSERT_TRUE(recorder->wait_calls(++calls, kTimeout));
    EXPECT_EQ(recorder->snapshot_calls().back(), "stop");
    const auto keys = window.keycodes_until(kXPosition);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), kSpace), 0);

    const size_t captured = sink->named("hotkey-captured").size();
    ASSERT_TRUE(manager->start_recording_capture());
    ASSERT_TRUE(wait_for_grabs());
    fake_keys({{kCapsPosition, true}, {kKPosition, true}, {kKPosition, false}, {kCapsPosition, false}});
    ASSERT_TRUE(sink->wait_for("hotkey-captured", kTimeout, captured + 1));
    EXPECT_EQ(sink->named("hotkey-captured").back().payload, "CtrlLeft+K");
    ASSERT_TRUE(manager->stop_recording_capture());
    ASSERT_TRUE(wait_for_grabs());
  }
  EXPECT_EQ(recorder->snapshot_calls().size(), calls);
}

// Every key can be captured or is refused with a message: the ISO key beside
// left Shift and the JIS Ro key are keys like any other, and then fire.
TEST_F(X11ShortcutTest, EveryKeyIsCapturedOrRefused) {
  ScopedSink sink;
  struct Case {
    int keycode;
    bool with_super;
    std::string captured;  // or the refusal
  };
  const Case cases[] = {
      {kIsoKey, true, "CmdLeft+IntlBackslash"},
      {kJisRo, true, "CmdLeft+IntlRo"},
      {kHome, true, "Home cannot be part of a hotkey"},
      {kCapsPosition, true, "Caps_Lock cannot be part of a hotkey"},
      {kSpace, false, std::string(kErrSingleKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keycode);
    const size_t captured = sink->named("hotkey-captured").size();
    const size_t rejected = sink->named("hotkey-capture-rejected").size();
    ASSERT_TRUE(manager->start_recording_capture());
    ASSERT_TRUE(wait_for_grabs());
    if (c.with_super) fake_keys({{kSuperL, true}, {c.keycode, true}, {c.keycode, false}, {kSuperL, false}});
    else fake_keys({{c.keycode, true}, {c.keycode, false}});
    if (c.captured.starts_with("CmdLeft")) {
      ASSERT_TRUE(sink->wait_for("hotkey-captured", kTimeout, captured + 1));
      EXPECT_EQ(sink->named("hotkey-captured").back().payload, c.captured);
      ASSERT_TRUE(manager->stop_recording_capture());
    } else {
      ASSERT_TRUE(sink->wait_for("hotkey-capture-rejected", kTimeout, rejected + 1));
      EXPECT_EQ(sink->named("hotkey-capture-rejected").back().payload, c.captured);
      EXPECT_EQ(manager->peek_recording_capture(), std::nullopt);
      manager->cancel_recording_capture();
      if (c.keycode == kCapsPosition) fake_keys({{kCapsPosition, true}, {kCapsPosition, false}});
    }
    ASSERT_TRUE(wait_for_grabs());
  }
  FocusWindow window;
  const ShortcutProfile profile{"Cmd+IntlBackslash", TriggerMode::Hold, {}};
  state->settings.lock()->shortcut_profiles.dictate = profile;
  ASSERT_TRUE(manager->register_profile("dictate", profile));
  ASSERT_TRUE(wait_for_grabs());
  fake_keys({{kSuperL, true}, {kIsoKey, true}});
  ASSERT_TRUE(recorder->wait_calls(1, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[0], "start:Cmd+IntlBackslash");
  fake_keys({{kIsoKey, false}, {kSuperL, false}, {kXPosition, true}, {kXPosition, false}});
  ASSERT_TRUE(recorder->wait_calls(2, kTimeout));
  const auto keys = window.keycodes_until(kXPosition);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), kIsoKey), 0);
}

// A hotkey that another program holds (openbox holds Super+D and Super+E)
// reaches that program only: its profile is reported, as an event and as a
// start-up notice (the page may not listen yet), each time it is registered,
// and murmex does nothing on that key until it is free.
TEST_F(X11ShortcutTest, HotkeyHeldByAnotherProgramIsReportedAndIgnored) {
  startup_notices::clear_for_tests();
  ScopedSink sink;
  Display* other = another_program_holding_super_k();
  ASSERT_NE(other, nullptr);
  const ShortcutProfile custom{"Cmd+K", TriggerMode::Toggle, {}};
  state->settings.lock()->shortcut_profiles.custom = custom;
  ASSERT_TRUE(manager->register_profile("custom", custom));
  ASSERT_TRUE(sink->wait_for("shortcut-registration-failed", kTimeout));
  const auto failed = sink->named("shortcut-registration-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["profile_id"], "custom");
  EXPECT_EQ(failed[0].payload["error"], "hotkey_taken:Cmd+K");
  const std::vector<startup_notices::Notice> taken{{"hotkey_taken", "custom", "Cmd+K"}};
  EXPECT_EQ(startup_notices::all(), taken);

  // One key, one action: the other program's.
  fake_keys({{kSuperL, true}, {kKPosition, true}, {kKPosition, false}, {kSuperL, false}});
  EXPECT_TRUE(wait_until([&] { return has_record(cap, "shortcut_taken_hotkey_ignored"); }));
  EXPECT_TRUE(recorder->snapshot_calls().empty()) << "the taken key started a recording";

  // The profiles whose keys are free are not reported.
  ASSERT_TRUE(manager->register_profile("riff", ShortcutProfile::default_riff()));
  ASSERT_TRUE(wait_for_grabs());
  EXPECT_EQ(sink->named("shortcut-registration-failed").size(), 1u);
  // Choosing the taken key again says so again.
  ASSERT_TRUE(manager->register_profile("custom", custom));
  EXPECT_TRUE(sink->wait_for("shortcut-registration-failed", kTimeout, 2));

  // Once the other program has let go, the key is ours and the notice goes.
  XUngrabKey(other, kKPosition, Mod4Mask, DefaultRootWindow(other));
  XCloseDisplay(other);
  ASSERT_TRUE(manager->register_profile("custom", custom));
  ASSERT_TRUE(wait_until([] { return startup_notices::all().empty(); }));
  fake_keys({{kSuperL, true}, {kKPosition, true}, {kKPosition, false}, {kSuperL, false}});
  ASSERT_TRUE(recorder->wait_calls(1, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[0], "start:Cmd+K");
}

// The profile moves from a key another program holds to a free one while
// the runner's word on the old key is still on its way: that word is about
// the old key only. The free key is never said to be taken, the old key's
// notice goes, and the free key works at once.
TEST_F(X11ShortcutTest, ARefusalOfTheOldKeyIsNotPinnedOnTheNewOne) {
  constexpr int kJPosition = 44;
  startup_notices::clear_for_tests();
  ScopedSink sink;
  Display* other = another_program_holding_super_k();
  ASSERT_NE(other, nullptr);
  const ShortcutProfile taken{"CmdLeft+K", TriggerMode::Hold, {}};
  const ShortcutProfile chosen{"CtrlLeft+OptLeft+J", TriggerMode::Hold, {}};
  state->settings.lock()->shortcut_profiles.dictate = taken;
  ASSERT_TRUE(manager->register_profile("dictate", taken));
  ASSERT_TRUE(sink->wait_for("shortcut-registration-failed", kTimeout));
  ASSERT_EQ(startup_notices::all().size(), 1u);

  // Each round: the runner applies a snapshot that still has the old key
  // (a capture starting, say) and refuses it again, and the new key is
  // registered before the owner thread reads that refusal.
  bool refused_again = false;
  manager->run_on_owner([&](OwnerCore& core) {
    const size_t from = cap.records().size();
    ASSERT_TRUE(core.register_cancel(7));
    refused_again = wait_until([&] {
      const auto records = cap.records();
      for (size_t i = from; i < records.size(); ++i)
        if (records[i].message == "shortcut_key_grabs_applied") return true;
      return false;
    });
    ASSERT_TRUE(core.unregister_cancel_for_task(7));
    state->settings.lock()->shortcut_profiles.dictate = chosen;
    ASSERT_TRUE(core.register_profile("dictate", chosen));
  });
  ASSERT_TRUE(refused_again);
  ASSERT_TRUE(wait_for_grabs());
  // The owner thread has read every word the runner sent up to the new key:
  // commands come before events in each of its rounds.
  manager->run_on_owner([](OwnerCore&) {});
  manager->run_on_owner([](OwnerCore&) {});
  EXPECT_EQ(sink->named("shortcut-registration-failed").size(), 1u)
      << sink->named("shortcut-registration-failed").back().payload.dump();
  EXPECT_FALSE(has_record(cap, "shortcut_hotkey_taken", "hotkey", "CtrlLeft+OptLeft+J"));
  EXPECT_TRUE(startup_notices::all().empty());

  fake_keys({{kLeftCtrl, true}, {64, true}, {kJPosition, true}});
  ASSERT_TRUE(recorder->wait_calls(1, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[0], "start:CtrlLeft+OptLeft+J");
  fake_keys({{kJPosition, false}, {64, false}, {kLeftCtrl, false}});
  ASSERT_TRUE(recorder->wait_calls(2, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[1], "stop");
  XUngrabKey(other, kKPosition, Mod4Mask, DefaultRootWindow(other));
  XCloseDisplay(other);
}

// A hotkey is a physical key: Super with the key at the US slash position
// starts and stops a hold recording whatever the layout or group, right Alt
// with it toggles the riff profile even where that key is AltGr, and the key
// never reaches the focused window.
TEST_F(X11ShortcutTest, HotkeyIsTheSameKeyOnEveryLayout) {
  ASSERT_TRUE(manager->register_profile("riff", ShortcutProfile::default_riff()));
  ASSERT_TRUE(wait_for_grabs());
  struct Case {
    std::vector<std::string> layout;
    int group;
    std::string typed;  // what that key types there
  };
  const Case cases[] = {
      {{"us"}, 0, "slash"},  {{"de"}, 0, "minus"}, {{"fr"}, 0, "exclam"}, {{"ru"}, 0, "period"},
      {{"us", "-variant", "dvorak"}, 0, "z"}, {{"us,ru"}, 1, "period"},
  };
  ScopedLayout layout;
  FocusWindow window;
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.front() + (c.layout.size() > 1 ? " " + c.layout.back() : "") + " group " +
                 std::to_string(c.group));
    ASSERT_EQ(layout.set(c.layout, c.group), c.typed);
    ASSERT_TRUE(window.focus());
    fake_keys({{kSuperL, true}, {kSlashPosition, true}});
    ASSERT_TRUE(recorder->wait_calls(++calls, kTimeout));
    EXPECT_EQ(recorder->snapshot_calls().back(), "start:Cmd+Slash");
    fake_keys({{kSlashPosition, false}, {kSuperL, false}});
    ASSERT_TRUE(recorder->wait_calls(++calls, kTimeout));
    EXPECT_EQ(recorder->snapshot_calls().back(), "stop");
    for (const char* expected : {"start:Opt+Slash", "stop"}) {
      fake_keys({{kRightAlt, true}, {kSlashPosition, true}, {kSlashPosition, false}, {kRightAlt, false}});
      ASSERT_TRUE(recorder->wait_calls(++calls, kTimeout));
      EXPECT_EQ(recorder->snapshot_calls().back(), expected);
    }
    fake_keys({{kXPosition, true}, {kXPosition, false}});
    const auto keys = window.keycodes_until(kXPosition);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), kSlashPosition), 0);
  }
}

// AZERTY has no digit at the first level of its digit row; the key is
// still captured as the digit and fires on a US layout.
TEST_F(X11ShortcutTest, HotkeyCapturedOnFrenchFiresOnUs) {
  ScopedSink sink;
  ScopedLayout layout;
  ASSERT_EQ(layout.set({"fr"}, 0), "exclam");
  ASSERT_TRUE(manager->start_recording_capture());
  ASSERT_TRUE(wait_for_grabs());
  fake_keys({{kSuperL, true}, {kOnePosition, true}, {kOnePosition, false}, {kSuperL, false}});
  ASSERT_TRUE(sink->wait_for("hotkey-captured", kTimeout));
  EXPECT_EQ(sink->named("hotkey-captured")[0].payload, "CmdLeft+1");
  auto captured = manager->stop_recording_capture();
  ASSERT_TRUE(captured && *captured);
  const ShortcutProfile profile{**captured, TriggerMode::Hold, {}};
  state->settings.lock()->shortcut_profiles.dictate = profile;
  ASSERT_TRUE(manager->register_profile("dictate", profile));
  ASSERT_TRUE(wait_for_grabs());

  ASSERT_EQ(layout.set({"us"}, 0), "slash");
  fake_keys({{kSuperL, true}, {kOnePosition, true}});
  ASSERT_TRUE(recorder->wait_calls(1, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[0], "start:CmdLeft+1");
  fake_keys({{kOnePosition, false}, {kSuperL, false}});
  ASSERT_TRUE(recorder->wait_calls(2, kTimeout));
  EXPECT_EQ(recorder->snapshot_calls()[1], "stop");
}

TEST_F(X11ShortcutTest, PressToStartLatency) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode super = XKeysymToKeycode(d, XK_Super_L);
  const KeyCode slash = XKeysymToKeycode(d, XK_slash);
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    XTestFakeKeyEvent(d, super, True, CurrentTime);
    XTestFakeKeyEvent(d, slash, True, CurrentTime);
    const auto sent = std::chrono::steady_clock::now();
    XFlush(d);
    ASSERT_TRUE(recorder->wait_calls(2 * i + 1, kTimeout));
    ms.push_back(std::chrono::duration<double, std::milli>(recorder->start_times.at(i) - sent).count());
    XTestFakeKeyEvent(d, slash, False, CurrentTime);
    XTestFakeKeyEvent(d, super, False, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(recorder->wait_calls(2 * i + 2, kTimeout));
  }
  XCloseDisplay(d);
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::cout << "[ latency ] key press on the X server to recording start: median " << median << " ms, max "
            << ms.back() << " ms over " << ms.size() << " presses\n";
  RecordProperty("press_to_start_median_ms", std::to_string(median));
  log::info("shortcut_press_to_start_latency", {{"median_ms", median}, {"max_ms", ms.back()}});
}

}  // namespace
}  // namespace murmex::shortcut
