#include "shortcut/platform/x11_platform.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "permissions/permissions.h"
#include "shortcut/injection_guard.h"
#include "shortcut/platform/tap_core.h"

// X headers last: they define macros (None, Status, True...).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace murmex::shortcut {

// ---- Physical keys ------------------------------------------------------------------

namespace {

constexpr int kMaxKeycode = 255;

// X keycode -> token, by position (evdev code + 8).
constexpr auto kKeycodeTokens = [] {
  std::array<std::string_view, kMaxKeycode + 1> t{};
  constexpr std::string_view digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  for (int i = 0; i < 10; ++i) t[10 + i] = digits[i];
  constexpr std::string_view letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                          "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  auto row = [&](std::string_view keys, int first) {
    for (char c : keys) t[first++] = letters[c - 'A'];
  };
  row("QWERTYUIOP", 24);
  row("ASDFGHJKL", 38);
  row("ZXCVBNM", 52);
  constexpr std::string_view f[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10",
                                    "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};
  for (int i = 0; i < 10; ++i) t[67 + i] = f[i];  // F1..F10
  t[95] = f[10];
  t[96] = f[11];
  for (int i = 12; i < 20; ++i) t[191 + i - 12] = f[i];  // F13..F20
  t[9] = "Escape";
  t[20] = "Minus";
  t[21] = "Equal";
  t[22] = "Delete";  // backspace
  t[23] = "Tab";
  t[34] = "LeftBracket";
  t[35] = "RightBracket";
  t[36] = "Return";
  t[47] = "SemiColon";
  t[48] = "Quote";
  t[49] = "BackQuote";
  t[51] = "Backslash";
  t[59] = "Comma";
  t[60] = "Dot";
  t[61] = "Slash";
  t[65] = "Space";
  t[111] = "UpArrow";
  t[113] = "LeftArrow";
  t[114] = "RightArrow";
  t[116] = "DownArrow";
  t[119] = "ForwardDelete";
  return t;
}();

constexpr int kModifierKeycodes[] = {37, 105, 64, 108, 50, 62, 133, 134};
constexpr int kCapsLockKeycode = 66;
constexpr int kNumLockKeycode = 77;

}  // namespace

std::optional<std::string_view> key_token_from_keycode(int keycode) {
  if (keycode < 0 || keycode > kMaxKeycode || kKeycodeTokens[keycode].empty()) return std::nullopt;
  return kKeycodeTokens[keycode];
}

std::optional<ModifierKey> modifier_key_from_keycode(int keycode) {
  // In the order of kModifierKeycodes.
  constexpr ModifierKey keys[] = {ModifierKey::CtrlLeft,  ModifierKey::CtrlRight,  ModifierKey::OptLeft,
                                  ModifierKey::OptRight,  // right Alt or AltGr
                                  ModifierKey::ShiftLeft, ModifierKey::ShiftRight, ModifierKey::CmdLeft,
                                  ModifierKey::CmdRight};
  for (size_t i = 0; i < std::size(kModifierKeycodes); ++i)
    if (kModifierKeycodes[i] == keycode) return keys[i];
  return std::nullopt;
}

std::optional<std::string> wayland_session_reason() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((type && std::string_view(type) == "wayland") || (wayland && *wayland)) {
    return std::string(kErrInputMonitoring) +
           ": global shortcuts need an X11 session; Wayland does not let programs watch the keyboard";
  }
  return std::nullopt;
}

namespace {

using std::chrono::steady_clock;

// ---- X error handling ---------------------------------------------------------------
// Xlib's error handler is process-wide. Errors on our own connections (a key
// combination already grabbed by another client) are recorded; all others go
// to whichever handler was installed before.

std::mutex g_error_mutex;
std::map<Display*, int> g_error_counts;  // our displays -> BadAccess count
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_error_mutex);
    if (auto it = g_error_counts.find(display); it != g_error_counts.end()) {
      ++it->second;
      return 0;
    }
  }
  return g_previous_handler ? g_previous_handler(display, error) : 0;
}

void track_display(Display* display) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_handler = XSetErrorHandler(on_x_error);
  });
  std::lock_guard lock(g_error_mutex);
  g_error_counts[display] = 0;
}

void untrack_display(Display* display) {
  std::lock_guard lock(g_error_mutex);
  g_error_counts.erase(display);
}

int take_error_count(Display* display) {
  std::lock_guard lock(g_error_mutex);
  auto it = g_error_counts.find(display);
  if (it == g_error_counts.end()) return 0;
  return std::exchange(it->second, 0);
}

// libXi and libXext set up their per-process extension records lazily and
// not thread-safely: connections of ours that query or close extensions do
// it one at a time.
std::mutex g_extension_mutex;

// XInput 2.1 or later (raw events during other clients' grabs) and XTEST.
bool display_has_extensions(Display* display, int* xi_opcode) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
  int tev = 0, terr = 0, tmaj = 0, tmin = 0;
  if (!XTestQueryExtension(display, &tev, &terr, &tmaj, &tmin)) return false;
  if (xi_opcode) *xi_opcode = opcode;
  return true;
}

// ---- Permissions ------------------------------------------------------------------

PermissionStatus from_system(permissions::PermissionStatus status) {
  switch (status) {
    case permissions::PermissionStatus::Granted: return PermissionStatus::Granted;
    case permissions::PermissionStatus::Denied: return PermissionStatus::Denied;
    case permissions::PermissionStatus::NotDetermined: return PermissionStatus::NotDetermined;
  }
  return PermissionStatus::NotDetermined;
}

ShortcutPermissions from_system(const permissions::PermissionSnapshot& snapshot) {
  return {from_system(snapshot.accessibility), from_system(snapshot.input_monitoring)};
}

// The application's permission snapshot. Its probes open X connections and
// query extensions, so they take the same turn as ours.
class SystemPermissionProvider : public PermissionProvider {
 public:
  ShortcutPermissions read() override {
    std::lock_guard lock(g_extension_mutex);
    // Only the keyboard's two: the full snapshot also probes the microphone.
    return {from_system(permissions::check_permission(permissions::PermissionKind::Accessibility)),
            from_system(permissions::check_permission(permissions::PermissionKind::InputMonitoring))};
  }
  ShortcutPermissions report_if_changed(std::string_view reason) override {
    std::lock_guard lock(g_extension_mutex);
    return from_system(permissions::report_permission_snapshot_if_changed(reason));
  }
  std::shared_ptr<void> watch(std::function<void()> listener) override {
    return permissions::watch_permission_changes(std::move(listener));
  }
};

// ---- The runner -------------------------------------------------------------------

// An eventfd that outlives the runner while a snapshot listener may still
// hold it.
struct WakeFd {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
  void notify() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
  }
  void drain() const {
    uint64_t value;
    if (fd >= 0) (void)!read(fd, &value, sizeof value);
  }
};

struct Grab {
  int keycode;
  unsigned int modifiers;
  auto operator<=>(const Grab&) const = default;
};

class X11Runner : public PlatformRunner {
 public:
  X11Runner(RunnerMode mode, std::shared_ptr<SharedSnapshot> snapshot, RuntimeEventSender events, uint64_t generation)
      : mode_(mode),
        generation_(generation),
        snapshot_(snapshot),
        events_(events),
        core_(mode, generation, std::move(snapshot), std::move(events)) {}

  ~X11Runner() override { stop(); }

  void spawn() {
    running_.store(true, std::memory_order_release);
    listener_ = snapshot_->add_listener([wake = wake_] { wake->notify(); });
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    running_.store(false, std::memory_order_release);
    wake_->notify();
    if (thread_.joinable()) thread_.join();
    if (listener_) snapshot_->remove_listener(std::exchange(listener_, 0));
  }

 private:
  void run();
  void finish_exit();
  bool rebuild_modifier_masks();
  void apply_grabs();
  std::set<Grab> desired_grabs(const MatcherSnapshot& snapshot) const;
  void handle_raw(XIRawEvent* raw, bool press);
  void handle_core(const XKeyEvent& key, bool press);
  TapEvent make_event(int keycode, bool press, bool self_generated);

  RunnerMode mode_;
  uint64_t generation_;
  std::shared_ptr<SharedSnapshot> snapshot_;
  RuntimeEventSender events_;
  TapCore core_;
  std::shared_ptr<WakeFd> wake_ = std::make_shared<WakeFd>();
  std::atomic<bool> running_{false};
  std::thread thread_;
  int listener_ = 0;

  // Runner thread only.
  Display* display_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  std::set<int> synthetic_keyboards_;  // XTEST slave devices
  std::map<ModifierKey, std::set<unsigned int>> modifier_masks_;  // which ModN masks each modifier key sets
  unsigned int numlock_mask_ = 0;
  std::set<Grab> grabs_;
  std::set<Grab> failed_grabs_;
  uint64_t applied_version_ = UINT64_MAX;
  std::set<int> held_modifier_keycodes_;
  std::optional<std::pair<int, bool>> last_press_;  // keycode, withheld
  std::optional<int> grab_key_;                     // our passive grab is active for this key
};

void X11Runner::finish_exit() {
  // Only a runner that ended on its own reports its exit.
  if (running_.exchange(false, std::memory_order_acq_rel)) (void)events_.send(RunnerExit{generation_, mode_});
}

// Which ModN masks each modifier key sets when held, found from the
// modifier map by keycode. A key the map does not list sets the mask of its
// keysym: AltGr (ISO_Level3_Shift on the right Alt key) reaches Mod5 through
// a virtual key that carries the same keysym. True when anything changed.
bool X11Runner::rebuild_modifier_masks() {
  const auto before = std::make_pair(modifier_masks_, numlock_mask_);
  modifier_masks_.clear();
  numlock_mask_ = 0;
  auto keysym = [&](int kc) { return XkbKeycodeToKeysym(display_, static_cast<KeyCode>(kc), 0, 0); };
  std::map<KeySym, unsigned int> keysym_masks;
  if (XModifierKeymap* map = XGetModifierMapping(display_)) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        const int kc = map->modifiermap[mod * map->max_keypermod + i];
        if (!kc) continue;
        const KeySym ks = keysym(kc);
        if (ks != NoSymbol) keysym_masks[ks] |= 1u << mod;
        if (ks == XK_Num_Lock) numlock_mask_ = 1u << mod;
        if (auto m = modifier_key_from_keycode(kc)) modifier_masks_[*m].insert(1u << mod);
      }
    }
    XFreeModifiermap(map);
  }
  for (int kc : kModifierKeycodes) {
    const auto m = *modifier_key_from_keycode(kc);
    if (modifier_masks_.contains(m)) continue;
    if (auto it = keysym_masks.find(keysym(kc)); it != keysym_masks.end()) modifier_masks_[m].insert(it->second);
  }
  return before != std::make_pair(modifier_masks_, numlock_mask_);
}

std::set<Grab> X11Runner::desired_grabs(const MatcherSnapshot& snapshot) const {
  std::set<Grab> out;
  if (mode_ != RunnerMode::Main) return out;  // a capture runner never withholds
  auto masks_for = [&](std::optional<ModifierSide> side, ModifierKey left, ModifierKey right) {
    std::set<unsigned int> masks;
    auto add = [&](ModifierKey k) {
      if (auto it = modifier_masks_.find(k); it != modifier_masks_.end()) masks.insert(it->second.begin(), it->second.end());
    };
    if (*side != ModifierSide::RightOnly) add(left);
    if (*side != ModifierSide::LeftOnly) add(right);
    return masks;
  };
  auto add_pattern = [&](const HotkeyPattern& p) {
    // Modifier-only and Fn hotkeys are observed but cannot be grabbed.
    if (!p.key || p.function) return;
    std::vector<unsigned int> combos{0};
    const std::tuple<std::optional<ModifierSide>, ModifierKey, ModifierKey> groups[] = {
        {p.ctrl, ModifierKey::CtrlLeft, ModifierKey::CtrlRight},
        {p.opt, ModifierKey::OptLeft, ModifierKey::OptRight},
        {p.shift, ModifierKey::ShiftLeft, ModifierKey::ShiftRight},
        {p.cmd, ModifierKey::CmdLeft, ModifierKey::CmdRight},
    };
    for (const auto& [side, left, right] : groups) {
      if (!side) continue;
      const auto masks = masks_for(side, left, right);
      if (masks.empty()) return;  // this keyboard has no such modifier
      std::vector<unsigned int> next;
      for (unsigned int c : combos)
        for (unsigned int m : masks) next.push_back(c | m);
      combos = std::move(next);
    }
    // The grab must also fire with Caps Lock or Num Lock on.
    const unsigned int locks[] = {0, LockMask, numlock_mask_, LockMask | numlock_mask_};
    for (int kc = 0; kc <= kMaxKeycode; ++kc) {
      if (key_token_from_keycode(kc) != p.key) continue;
      for (unsigned int c : combos)
        for (unsigned int l : locks) out.insert(Grab{kc, c | l});
    }
  };
  for (const auto& [id, p] : snapshot.profiles) add_pattern(p);
  for (const auto& p : snapshot.cancel_patterns) add_pattern(p);
  for (const auto& p : snapshot.end_patterns) add_pattern(p);
  return out;
}

void X11Runner::apply_grabs() {
  applied_version_ = snapshot_->version();
  const auto desired = desired_grabs(snapshot_->copy());
  for (const auto& g : grabs_)
    if (!desired.contains(g)) XUngrabKey(display_, g.keycode, g.modifiers, root_);
  for (const auto& g : desired) {
    if (grabs_.contains(g)) continue;
    XGrabKey(display_, g.keycode, g.modifiers, root_, False, GrabModeAsync, GrabModeSync);
    XSync(display_, False);
    if (take_error_count(display_) > 0) {
      if (failed_grabs_.insert(g).second)
        log::warn("shortcut_key_grab_failed", {{"mode", runner_mode_name(mode_)},
                                               {"generation", generation_},
                                               {"keycode", g.keycode},
                                               {"modifiers", g.modifiers}});
    }
  }
  grabs_ = desired;
  XSync(display_, False);
  (void)take_error_count(display_);
  log::debug("shortcut_key_grabs_applied", {{"mode", runner_mode_name(mode_)},
                                            {"generation", generation_},
                                            {"grabs", grabs_.size()},
                                            {"snapshot_version", applied_version_}});
}

TapEvent X11Runner::make_event(int keycode, bool press, bool self_generated) {
  TapEvent ev;
  ev.code = keycode;
  ev.self_generated = self_generated;
  if (const auto modifier = modifier_key_from_keycode(keycode)) {
    ev.kind = TapEventKind::FlagsChanged;
    ev.modifier = modifier;
    ev.modifier_down = press;
    if (!self_generated) {
      if (press) held_modifier_keycodes_.insert(keycode);
      else held_modifier_keycodes_.erase(keycode);
    }
    for (int kc : held_modifier_keycodes_) {
      switch (*modifier_key_from_keycode(kc)) {
        case ModifierKey::CtrlLeft:
        case ModifierKey::CtrlRight: ev.flags |= kFlagControl; break;
        case ModifierKey::OptLeft:
        case ModifierKey::OptRight: ev.flags |= kFlagAlternate; break;
        case ModifierKey::ShiftLeft:
        case ModifierKey::ShiftRight: ev.flags |= kFlagShift; break;
        case ModifierKey::CmdLeft:
        case ModifierKey::CmdRight: ev.flags |= kFlagCommand; break;
        case ModifierKey::Function: ev.flags |= kFlagFunction; break;
      }
    }
    return ev;
  }
  if (keycode == kCapsLockKeycode || keycode == kNumLockKeycode) {
    ev.kind = TapEventKind::FlagsChanged;  // a modifier the matcher does not track
    return ev;
  }
  ev.kind = press ? TapEventKind::KeyDown : TapEventKind::KeyUp;
  if (const auto token = key_token_from_keycode(keycode)) ev.token = std::string(*token);
  return ev;
}

void X11Runner::handle_raw(XIRawEvent* raw, bool press) {
  // While our own grab is active the server sends us core events instead.
  if (grab_key_) return;
  const bool synthetic = synthetic_keyboards_.contains(raw->sourceid);
  const TapEvent ev = make_event(raw->detail, press, synthetic && injection_in_progress());
  const bool withhold = core_.process(ev, steady_clock::now());
  if (press) last_press_ = std::make_pair(raw->detail, withhold);
}

void X11Runner::handle_core(const XKeyEvent& key, bool press) {
  const int kc = static_cast<int>(key.keycode);
  if (!grab_key_) {
    if (!press) return;
    // A passive grab fired and froze the keyboard: keep the key if the
    // matcher took it, otherwise hand it on to the focused window.
    const bool keep = last_press_ && last_press_->first == kc && last_press_->second;
    last_press_.reset();
    XAllowEvents(display_, keep ? AsyncKeyboard : ReplayKeyboard, key.time);
    XFlush(display_);
    if (keep) grab_key_ = kc;
    return;
  }
  core_.process(make_event(kc, press, injection_in_progress()), steady_clock::now());
  if (!press && kc == *grab_key_) grab_key_.reset();  // the grab ends with its key
}

void X11Runner::run() {
  pthread_setname_np(pthread_self(), "mx-keyboard");
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    finish_exit();
    return;
  }
  track_display(display_);
  root_ = DefaultRootWindow(display_);
  std::unique_lock extension_lock(g_extension_mutex);
  bool ok = display_has_extensions(display_, &xi_opcode_);
  if (ok) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    int count = 0;
    if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count)) {
      for (int i = 0; i < count; ++i)
        if (devices[i].use == XISlaveKeyboard && std::string_view(devices[i].name).find("XTEST") != std::string_view::npos)
          synthetic_keyboards_.insert(devices[i].deviceid);
      XIFreeDeviceInfo(devices);
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XIEventMask event_mask{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    ok = XISelectEvents(display_, root_, &event_mask, 1) == Success;
  }
  extension_lock.unlock();
  if (ok) {
    (void)rebuild_modifier_masks();
    apply_grabs();
    log::info("shortcut_keyboard_runner_started", {{"mode", runner_mode_name(mode_)}, {"generation", generation_}});
    const int xfd = ConnectionNumber(display_);
    while (running_.load(std::memory_order_acquire)) {
      if (snapshot_->version() != applied_version_) apply_grabs();
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_ && XGetEventData(display_, &e.xcookie)) {
          const int type = e.xcookie.evtype;
          if (type == XI_RawKeyPress || type == XI_RawKeyRelease)
            handle_raw(static_cast<XIRawEvent*>(e.xcookie.data), type == XI_RawKeyPress);
          XFreeEventData(display_, &e.xcookie);
        } else if (e.type == KeyPress || e.type == KeyRelease) {
          handle_core(e.xkey, e.type == KeyPress);
        } else if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          // Typing remaps spare keycodes all the time; the grabs only
          // depend on the modifier masks.
          if (rebuild_modifier_masks()) applied_version_ = UINT64_MAX;
        }
      }
      if (snapshot_->version() != applied_version_) continue;
      // Nothing here runs on a timer: the thread sleeps until the server
      // sends an event, a new snapshot is published or stop is asked for.
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
      (void)poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) wake_->drain();
    }
    for (const auto& g : grabs_) XUngrabKey(display_, g.keycode, g.modifiers, root_);
    grabs_.clear();
    if (grab_key_) XAllowEvents(display_, AsyncKeyboard, CurrentTime);
    XSync(display_, False);
  }
  untrack_display(display_);
  {
    std::lock_guard lock(g_extension_mutex);
    XCloseDisplay(display_);
  }
  display_ = nullptr;
  finish_exit();
}

// ---- Platform ---------------------------------------------------------------------

class X11Platform : public ShortcutPlatform {
 public:
  explicit X11Platform(std::shared_ptr<PermissionProvider> permissions) : permissions_(std::move(permissions)) {}

  std::expected<std::unique_ptr<PlatformRunner>, std::string> start_runner(RunnerMode mode,
                                                                           std::shared_ptr<SharedSnapshot> snapshot,
                                                                           RuntimeEventSender events,
                                                                           uint64_t generation) override {
    if (auto r = check_permissions(); !r) return std::unexpected(std::move(r.error()));
    auto runner = std::make_unique<X11Runner>(mode, std::move(snapshot), std::move(events), generation);
    runner->spawn();
    return runner;
  }

  std::expected<void, std::string> probe() override {
    if (auto r = check_permissions(); !r) return r;
    std::lock_guard lock(g_extension_mutex);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::unexpected(std::string(kErrProbe));
    const bool ok = display_has_extensions(display, nullptr);
    XCloseDisplay(display);
    if (!ok) return std::unexpected(std::string(kErrProbe));
    return {};
  }

  std::optional<std::string> unavailable_reason() override { return wayland_session_reason(); }

 private:
  std::expected<void, std::string> check_permissions() {
    if (permissions_) {
      const auto perms = permissions_->read();
      if (perms.accessibility != PermissionStatus::Granted) return std::unexpected(std::string(kErrAccessibility));
      if (perms.input_monitoring != PermissionStatus::Granted)
        return std::unexpected(std::string(kErrInputMonitoring));
    }
    if (auto reason = wayland_session_reason()) return std::unexpected(std::move(*reason));
    return {};
  }

  std::shared_ptr<PermissionProvider> permissions_;
};

}  // namespace

std::shared_ptr<PermissionProvider> make_system_permission_provider() {
  return std::make_shared<SystemPermissionProvider>();
}

std::shared_ptr<ShortcutPlatform> make_x11_platform(std::shared_ptr<PermissionProvider> permissions) {
  return std::make_shared<X11Platform>(std::move(permissions));
}

}  // namespace murmex::shortcut
