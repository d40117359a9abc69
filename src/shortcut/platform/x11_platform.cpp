#include "shortcut/platform/x11_platform.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

// ---- Keysym tables ----------------------------------------------------------------

std::optional<std::string> key_token_from_keysym(unsigned long ks) {
  if (ks >= XK_a && ks <= XK_z) return std::string(1, static_cast<char>('A' + (ks - XK_a)));
  if (ks >= XK_A && ks <= XK_Z) return std::string(1, static_cast<char>('A' + (ks - XK_A)));
  if (ks >= XK_0 && ks <= XK_9) return std::string(1, static_cast<char>('0' + (ks - XK_0)));
  if (ks >= XK_F1 && ks <= XK_F20) return "F" + std::to_string(ks - XK_F1 + 1);
  switch (ks) {
    case XK_Return: return "Return";
    case XK_Tab:
    case XK_ISO_Left_Tab: return "Tab";
    case XK_space: return "Space";
    case XK_BackSpace: return "Delete";
    case XK_Delete: return "ForwardDelete";
    case XK_Escape: return "Escape";
    case XK_Up: return "UpArrow";
    case XK_Down: return "DownArrow";
    case XK_Left: return "LeftArrow";
    case XK_Right: return "RightArrow";
    case XK_grave: return "BackQuote";
    case XK_minus: return "Minus";
    case XK_equal: return "Equal";
    case XK_bracketleft: return "LeftBracket";
    case XK_bracketright: return "RightBracket";
    case XK_backslash: return "Backslash";
    case XK_semicolon: return "SemiColon";
    case XK_apostrophe: return "Quote";
    case XK_comma: return "Comma";
    case XK_period: return "Dot";
    case XK_slash: return "Slash";
    default: return std::nullopt;
  }
}

std::optional<ModifierKey> modifier_key_from_keysym(unsigned long ks) {
  switch (ks) {
    case XK_Control_L: return ModifierKey::CtrlLeft;
    case XK_Control_R: return ModifierKey::CtrlRight;
    case XK_Alt_L:
    case XK_Meta_L: return ModifierKey::OptLeft;
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: return ModifierKey::OptRight;
    case XK_Shift_L: return ModifierKey::ShiftLeft;
    case XK_Shift_R: return ModifierKey::ShiftRight;
    case XK_Super_L: return ModifierKey::CmdLeft;
    case XK_Super_R: return ModifierKey::CmdRight;
    default: return std::nullopt;
  }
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

struct KeyInfo {
  std::optional<std::string> token;
  std::optional<ModifierKey> modifier;
  unsigned long keysym = 0;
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
  void rebuild_keymap();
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
  std::map<int, KeyInfo> keys_;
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

void X11Runner::rebuild_keymap() {
  keys_.clear();
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(display_, &min_kc, &max_kc);
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    const KeySym ks = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(kc), 0, 0);
    if (ks == NoSymbol) continue;
    KeyInfo info;
    info.keysym = ks;
    info.modifier = modifier_key_from_keysym(ks);
    if (!info.modifier) info.token = key_token_from_keysym(ks);
    keys_[kc] = std::move(info);
  }
  modifier_masks_.clear();
  numlock_mask_ = 0;
  if (XModifierKeymap* map = XGetModifierMapping(display_)) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        const int kc = map->modifiermap[mod * map->max_keypermod + i];
        if (!kc) continue;
        const KeySym ks = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(kc), 0, 0);
        if (ks == XK_Num_Lock) numlock_mask_ = 1u << mod;
        if (auto m = modifier_key_from_keysym(ks)) modifier_masks_[*m].insert(1u << mod);
      }
    }
    XFreeModifiermap(map);
  }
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
    for (const auto& [kc, info] : keys_) {
      if (info.token != p.key) continue;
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
  const auto it = keys_.find(keycode);
  if (it != keys_.end() && it->second.modifier) {
    ev.kind = TapEventKind::FlagsChanged;
    ev.modifier = it->second.modifier;
    ev.modifier_down = press;
    if (!self_generated) {
      if (press) held_modifier_keycodes_.insert(keycode);
      else held_modifier_keycodes_.erase(keycode);
    }
    for (int kc : held_modifier_keycodes_) {
      const auto k = keys_.find(kc);
      if (k == keys_.end() || !k->second.modifier) continue;
      switch (*k->second.modifier) {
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
  const bool is_lock = it != keys_.end() && (it->second.keysym == XK_Caps_Lock || it->second.keysym == XK_Num_Lock);
  if (is_lock) {
    ev.kind = TapEventKind::FlagsChanged;  // a modifier the matcher does not track
    return ev;
  }
  ev.kind = press ? TapEventKind::KeyDown : TapEventKind::KeyUp;
  if (it != keys_.end()) ev.token = it->second.token;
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
    rebuild_keymap();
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
          rebuild_keymap();
          applied_version_ = UINT64_MAX;
        }
      }
      if (snapshot_->version() != applied_version_) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
      (void)poll(fds, 2, 100);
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
