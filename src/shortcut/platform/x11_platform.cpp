#include "shortcut/platform/x11_platform.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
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
#include <X11/Xproto.h>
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
  // Character keys of ISO and JIS keyboards, named as browsers name them:
  // the key between left Shift and Z, and the JIS Ro and Yen keys.
  t[94] = "IntlBackslash";
  t[97] = "IntlRo";
  t[132] = "IntlYen";
  return t;
}();

// Where a modifier keysym does not say its side: keys on the right of the
// space bar (Shift_R, Control_R, Alt_R or AltGr, Super_R positions).
constexpr int kRightSideKeycodes[] = {62, 105, 108, 134};

enum class Family { Other, Ctrl, Shift, Opt, Cmd };

// The keysyms that set a modifier through a virtual modifier (Alt, Meta,
// Super, Hyper, LevelThree), whatever row their own key sits in.
Family keysym_family(unsigned long ks) {
  switch (ks) {
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R: return Family::Cmd;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch: return Family::Opt;
    default: return Family::Other;
  }
}

std::optional<bool> keysym_is_right(unsigned long ks) {
  switch (ks) {
    case XK_Shift_L:
    case XK_Control_L:
    case XK_Alt_L:
    case XK_Meta_L:
    case XK_Super_L:
    case XK_Hyper_L: return false;
    case XK_Shift_R:
    case XK_Control_R:
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_Super_R:
    case XK_Hyper_R: return true;
    default: return std::nullopt;
  }
}

ModifierKey modifier_of(Family family, bool right) {
  switch (family) {
    case Family::Ctrl: return right ? ModifierKey::CtrlRight : ModifierKey::CtrlLeft;
    case Family::Shift: return right ? ModifierKey::ShiftRight : ModifierKey::ShiftLeft;
    case Family::Opt: return right ? ModifierKey::OptRight : ModifierKey::OptLeft;
    case Family::Cmd:
    case Family::Other: break;
  }
  return right ? ModifierKey::CmdRight : ModifierKey::CmdLeft;
}

}  // namespace

std::optional<std::string_view> key_token_from_keycode(int keycode) {
  if (keycode < 0 || keycode > kMaxKeycode || kKeycodeTokens[keycode].empty()) return std::nullopt;
  return kKeycodeTokens[keycode];
}

KeymapModifiers classify_modifier_keys(const std::array<std::vector<int>, 8>& rows,
                                       const std::array<unsigned long, 256>& keysyms) {
  KeymapModifiers out;
  std::map<unsigned long, unsigned int> keysym_bits;
  std::array<Family, 8> row_family{Family::Shift, Family::Other, Family::Ctrl};
  for (int row = 0; row < 8; ++row) {
    for (int kc : rows[row]) {
      if (kc <= 0 || kc > kMaxKeycode) continue;
      const unsigned long ks = keysyms[kc];
      out.mask[kc] |= 1u << row;
      if (ks != NoSymbol) keysym_bits[ks] |= 1u << row;
      if (ks == XK_Num_Lock) out.numlock_mask |= 1u << row;
      // Super outweighs Alt in a row that holds both.
      if (row >= Mod1MapIndex && row_family[row] != Family::Cmd && keysym_family(ks) != Family::Other)
        row_family[row] = keysym_family(ks);
    }
  }
  for (int kc = 0; kc <= kMaxKeycode; ++kc) {
    if (!out.mask[kc] && keysym_family(keysyms[kc]) != Family::Other)
      if (const auto it = keysym_bits.find(keysyms[kc]); it != keysym_bits.end()) out.mask[kc] = it->second;
    if (!out.mask[kc]) continue;
    // A key in several rows counts as the first of Ctrl, Shift, Cmd, Opt.
    Family family = Family::Other;
    for (Family wanted : {Family::Ctrl, Family::Shift, Family::Cmd, Family::Opt})
      for (int row = 0; row < 8 && family == Family::Other; ++row)
        if ((out.mask[kc] & (1u << row)) && row_family[row] == wanted) family = wanted;
    if (family == Family::Other) continue;  // Caps Lock, Num Lock and the like
    const bool by_position = std::ranges::find(kRightSideKeycodes, kc) != std::end(kRightSideKeycodes);
    out.modifier[kc] = modifier_of(family, keysym_is_right(keysyms[kc]).value_or(by_position));
  }
  return out;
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
// Xlib's error handler is process-wide. Errors on our own connections are
// kept with the serial of the request that caused them, so a refused grab
// is told apart from any other error and tied to its own key combination;
// errors on other connections go to whichever handler was installed before.

struct XErrorSeen {
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
};

std::mutex g_error_mutex;
std::map<Display*, std::vector<XErrorSeen>> g_errors;  // our displays -> errors not yet looked at
XErrorHandler g_previous_handler = nullptr;
constexpr size_t kMaxErrorsKept = 4096;

int on_x_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_error_mutex);
    if (auto it = g_errors.find(display); it != g_errors.end()) {
      if (it->second.size() < kMaxErrorsKept)
        it->second.push_back({error->serial, error->error_code, error->request_code});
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
  g_errors[display].clear();
}

void untrack_display(Display* display) {
  std::lock_guard lock(g_error_mutex);
  g_errors.erase(display);
}

// The errors seen on `display` so far; they are forgotten.
std::vector<XErrorSeen> take_errors(Display* display) {
  std::lock_guard lock(g_error_mutex);
  auto it = g_errors.find(display);
  if (it == g_errors.end()) return {};
  return std::exchange(it->second, {});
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
  bool read_keymap();
  void apply_grabs();
  std::map<Grab, std::set<std::string>> desired_grabs(const MatcherSnapshot& snapshot) const;
  void handle_raw(XIRawEvent* raw, bool press);
  void handle_core(const XKeyEvent& key, bool press);
  bool is_own_event(int keycode, bool press);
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
  int xkb_event_ = -1;
  std::set<int> synthetic_keyboards_;  // XTEST slave devices
  KeymapModifiers keymap_;
  std::array<unsigned long, 256> keysyms_{};  // each key's first keysym, for messages
  std::set<Grab> grabs_;
  std::set<Grab> failed_grabs_;
  // Whether the last word on taken keys named any; true at first, so a new
  // runner's first word clears what an earlier one said.
  bool refused_reported_ = true;
  uint64_t applied_version_ = UINT64_MAX;
  std::set<int> held_modifier_keycodes_;
  // Whether the matcher withheld each key's last press. The raw event of a
  // key pressed right after a hotkey may come before the hotkey's grab.
  std::map<int, bool> press_withheld_;
  std::optional<int> grab_key_;                     // our passive grab is active for this key
  std::deque<InjectedKey> own_keys_;                // noted by our injector, not seen yet
  uint64_t own_keys_cursor_ = 0;
};

void X11Runner::finish_exit() {
  // Only a runner that ended on its own reports its exit.
  if (running_.exchange(false, std::memory_order_acq_rel)) (void)events_.send(RunnerExit{generation_, mode_});
}

// Reads the modifier map and every key's first keysym from the server (not
// from Xlib's cache, which lags behind a keymap change). True when what the
// modifier keys are changed.
bool X11Runner::read_keymap() {
  XkbDescPtr xkb = XkbGetMap(display_, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  if (!xkb) return false;
  keysyms_.fill(NoSymbol);
  std::array<std::vector<int>, 8> rows;
  for (int kc = xkb->min_key_code; kc <= std::min<int>(xkb->max_key_code, kMaxKeycode); ++kc) {
    if (XkbKeyNumSyms(xkb, kc) > 0) keysyms_[kc] = XkbKeySymEntry(xkb, kc, 0, 0);
    for (int row = 0; row < 8; ++row)
      if (xkb->map->modmap[kc] & (1u << row)) rows[row].push_back(kc);
  }
  XkbFreeKeyboard(xkb, 0, True);
  auto next = classify_modifier_keys(rows, keysyms_);
  if (next == keymap_) return false;
  keymap_ = next;
  log::info("shortcut_modifier_keys_read",
            {{"mode", runner_mode_name(mode_)},
             {"generation", generation_},
             {"modifier_keys", std::ranges::count_if(keymap_.modifier, [](const auto& m) { return m.has_value(); })}});
  return true;
}

// Every grab the snapshot's patterns need, with the profiles each is for.
std::map<Grab, std::set<std::string>> X11Runner::desired_grabs(const MatcherSnapshot& snapshot) const {
  std::map<Grab, std::set<std::string>> out;
  if (mode_ != RunnerMode::Main) return out;  // a capture runner never withholds
  const unsigned int lock_bits = LockMask | keymap_.numlock_mask;
  auto masks_for = [&](std::optional<ModifierSide> side, ModifierKey left, ModifierKey right) {
    std::set<unsigned int> masks;
    for (int kc = 0; kc <= kMaxKeycode; ++kc) {
      const auto m = keymap_.modifier[kc];
      if ((m == left && *side != ModifierSide::RightOnly) || (m == right && *side != ModifierSide::LeftOnly))
        masks.insert(keymap_.mask[kc] & ~lock_bits);
    }
    return masks;
  };
  auto add_pattern = [&](const HotkeyPattern& p, const std::string* profile_id) {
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
    const unsigned int locks[] = {0, LockMask, keymap_.numlock_mask, lock_bits};
    for (int kc = 0; kc <= kMaxKeycode; ++kc) {
      if (key_token_from_keycode(kc) != p.key) continue;
      for (unsigned int c : combos)
        for (unsigned int l : locks) {
          auto& ids = out[Grab{kc, c | l}];
          if (profile_id) ids.insert(*profile_id);
        }
    }
  };
  for (const auto& [id, p] : snapshot.profiles) add_pattern(p, &id);
  for (const auto& p : snapshot.cancel_patterns) add_pattern(p, nullptr);
  for (const auto& p : snapshot.end_patterns) add_pattern(p, nullptr);
  return out;
}

void X11Runner::apply_grabs() {
  applied_version_ = snapshot_->version();
  const MatcherSnapshot snapshot = snapshot_->copy();
  const auto desired = desired_grabs(snapshot);
  for (const auto& g : grabs_)
    if (!desired.contains(g)) XUngrabKey(display_, g.keycode, g.modifiers, root_);
  // Keys another client held at the last try are tried again: it may have
  // let go of them since. Each grab is known by its request's serial: its
  // refusal comes back later, among whatever else the server answers.
  std::map<unsigned long, Grab> requests;
  for (const auto& [g, ids] : desired) {
    if (grabs_.contains(g)) continue;
    requests.emplace(NextRequest(display_), g);
    XGrabKey(display_, g.keycode, g.modifiers, root_, False, GrabModeAsync, GrabModeSync);
  }
  XSync(display_, False);
  std::set<Grab> refused_grabs;
  for (const auto& e : take_errors(display_)) {
    const auto it = requests.find(e.serial);
    if (it != requests.end() && e.request_code == X_GrabKey && e.error_code == BadAccess)
      refused_grabs.insert(it->second);
  }
  // The profiles whose hotkey lost a grab, with that hotkey.
  std::map<std::string, std::string> refused;
  std::set<Grab> held;
  for (const auto& [g, ids] : desired) {
    if (!refused_grabs.contains(g)) {
      held.insert(g);
      continue;
    }
    for (const auto& id : ids)
      if (const auto p = snapshot.profiles.find(id); p != snapshot.profiles.end())
        refused.emplace(id, p->second.canonical);
    if (!failed_grabs_.contains(g))
      log::warn("shortcut_key_grab_failed", {{"mode", runner_mode_name(mode_)},
                                             {"generation", generation_},
                                             {"keycode", g.keycode},
                                             {"modifiers", g.modifiers}});
  }
  // A profile's key is ours in every lock state or in none: a grab with
  // Num Lock on alone would swallow the key there while we ignore it.
  for (auto it = held.begin(); it != held.end();) {
    const auto& ids = desired.at(*it);
    if (!ids.empty() && std::ranges::all_of(ids, [&](const std::string& id) { return refused.contains(id); })) {
      XUngrabKey(display_, it->keycode, it->modifiers, root_);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  failed_grabs_.clear();
  for (const auto& [g, ids] : desired)
    if (!held.contains(g)) failed_grabs_.insert(g);
  grabs_ = std::move(held);
  XSync(display_, False);
  (void)take_errors(display_);
  // Another client (the window manager) holds these keys: the user must
  // hear of it, and the manager must not act on keys that reach it.
  if (!refused.empty() || refused_reported_) {
    (void)events_.send(GrabsRefused{generation_, refused, applied_version_});
    refused_reported_ = !refused.empty();
  }
  log::debug("shortcut_key_grabs_applied", {{"mode", runner_mode_name(mode_)},
                                            {"generation", generation_},
                                            {"grabs", grabs_.size()},
                                            {"snapshot_version", applied_version_}});
}

// Whether an event from the XTEST device (or any event while our grab is
// active, which the server sends without its device) is one our injector
// sent: the next noted key it matches. Keys noted before that one were
// missed on the way and are forgotten, so they cannot swallow a later key of
// the user's.
bool X11Runner::is_own_event(int keycode, bool press) {
  for (const auto& k : injected_keys_after(own_keys_cursor_)) own_keys_.push_back(k);
  if (!injection_in_progress()) {
    own_keys_.clear();
    return false;
  }
  const auto it = std::ranges::find_if(own_keys_, [&](const InjectedKey& k) {
    return static_cast<int>(k.keycode) == keycode && k.press == press;
  });
  if (it == own_keys_.end()) return false;
  own_keys_.erase(own_keys_.begin(), it + 1);
  return true;
}

TapEvent X11Runner::make_event(int keycode, bool press, bool self_generated) {
  TapEvent ev;
  ev.code = keycode;
  ev.self_generated = self_generated;
  const bool in_range = keycode >= 0 && keycode <= kMaxKeycode;
  if (const auto modifier = in_range ? keymap_.modifier[keycode] : std::nullopt) {
    ev.kind = TapEventKind::FlagsChanged;
    ev.modifier = modifier;
    if (!self_generated) {
      if (press) held_modifier_keycodes_.insert(keycode);
      else held_modifier_keycodes_.erase(keycode);
    }
    // Two keys may act as one modifier (Caps Lock made a second left Ctrl):
    // it is up when the last of them is.
    ev.modifier_down = press;
    for (int kc : held_modifier_keycodes_) {
      const auto held = keymap_.modifier[kc];
      if (!held) continue;
      if (held == modifier) ev.modifier_down = true;
      switch (*held) {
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
  if (const auto token = key_token_from_keycode(keycode)) {
    ev.kind = press ? TapEventKind::KeyDown : TapEventKind::KeyUp;
    ev.token = std::string(*token);
    return ev;
  }
  // Locks, other modifiers and keys without a token: no hotkey can hold them.
  ev.kind = press ? TapEventKind::KeyDown : TapEventKind::KeyUp;
  const char* name = in_range && keysyms_[keycode] != NoSymbol ? XKeysymToString(keysyms_[keycode]) : nullptr;
  ev.key_name = name ? name : "key " + std::to_string(keycode);
  return ev;
}

void X11Runner::handle_raw(XIRawEvent* raw, bool press) {
  // While our own grab is active the server sends us core events instead.
  if (grab_key_) return;
  const bool own = synthetic_keyboards_.contains(raw->sourceid) && is_own_event(raw->detail, press);
  const TapEvent ev = make_event(raw->detail, press, own);
  const bool withhold = core_.process(ev, steady_clock::now());
  if (press) press_withheld_[raw->detail] = withhold;
}

void X11Runner::handle_core(const XKeyEvent& key, bool press) {
  const int kc = static_cast<int>(key.keycode);
  if (!grab_key_) {
    if (!press) return;
    // A passive grab fired and froze the keyboard: keep the key if the
    // matcher took it, otherwise hand it on to the focused window.
    const auto it = press_withheld_.find(kc);
    const bool keep = it != press_withheld_.end() && it->second;
    if (it != press_withheld_.end()) press_withheld_.erase(it);
    XAllowEvents(display_, keep ? AsyncKeyboard : ReplayKeyboard, key.time);
    XFlush(display_);
    if (keep) grab_key_ = kc;
    return;
  }
  // Every key comes here while our grab is active, the user's physical
  // ones too: only what our injector noted counts as ours.
  core_.process(make_event(kc, press, is_own_event(kc, press)), steady_clock::now());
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
    // Keyboard options and layouts change the modifier map without a core
    // MappingNotify to a client of XKB.
    int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &xkb_opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor)) {
      constexpr unsigned long kMapEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display_, XkbUseCoreKbd, kMapEvents, kMapEvents);
    } else {
      xkb_event_ = -1;
    }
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
    (void)read_keymap();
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
        } else if (e.type == xkb_event_) {
          // Typing remaps spare keycodes all the time; the grabs only
          // depend on the modifier keys.
          auto* xkb = reinterpret_cast<XkbEvent*>(&e);
          if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb->map);
          if (xkb->any.xkb_type == XkbNewKeyboardNotify || xkb->any.xkb_type == XkbMapNotify)
            if (read_keymap()) applied_version_ = UINT64_MAX;
        } else if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          if (read_keymap()) applied_version_ = UINT64_MAX;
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
