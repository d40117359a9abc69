// The synthetic keyboard over XTest, with the keymap read through XKB.
//
// Each character is sent on the key that carries its keysym in the current
// group, with the modifiers of that key's level held. Characters the layout
// lacks (é on a US layout, English on a Russian one, any CJK text) are put
// on spare keycodes, the ones with nothing on them. A text may need more such
// characters than there are spare keys (about 19 on a PC keyboard), so it is
// typed in batches: every spare key is bound for one batch in one keymap
// change, the batch is typed whole, and only then are the spare keys rebound
// for the next one. Every keymap change makes every X client, the window
// manager included, reload its keymap, so there are as few as possible.
// Spare keys keep our characters for a while after typing, so a quick next
// dictation reuses them; they are ours, never taken for the layout's own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shortcut/injection_guard.h"
#include "text_injector/platform/platform.h"

namespace murmex::text_injector::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long spare keys keep their characters after the last typing.
constexpr auto kUnbindAfter = 3s;
// After a keymap change, before the first key that needs it: a client that
// reloads its keymap lazily reads a key that overtakes the reload wrongly.
constexpr auto kBindSettle = 40ms;
// Between the last key on a spare key and that key's rebinding, so the
// target has read the key events under the old binding.
constexpr auto kRebindPause = 120ms;
// Keys sent between two looks at the keyboard focus.
constexpr size_t kFocusCheckEvery = 24;

KeySym keysym_for(UChar32 c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x1000000 + c);
}

// Spare keys bound by this process (key → keysym), shared by every keyboard.
struct Bindings {
  std::mutex mutex;
  std::map<KeyCode, KeySym> ours;
  uint64_t generation = 0;
  Clock::time_point last_key{};
};
Bindings& bindings() {
  static auto* b = new Bindings();
  return *b;
}

struct Stroke {
  KeyCode code = 0;
  unsigned mods = 0;
};

// The server's keymap as it is now: XKB types, symbols, the modifier map and
// the current group. Read again after every change of ours.
class KeyView {
 public:
  explicit KeyView(Display* dpy)
      : desc_(XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      locked_ = state.locked_mods;
    }
    if (desc_) XkbGetNames(dpy, XkbKeyNamesMask, desc_);
  }
  ~KeyView() {
    if (desc_) XkbFreeKeyboard(desc_, 0, True);
  }
  KeyView(const KeyView&) = delete;
  KeyView& operator=(const KeyView&) = delete;

  bool ok() const { return desc_ && desc_->map; }
  int min_key() const { return desc_->min_key_code; }
  int max_key() const { return desc_->max_key_code; }

  // The key and modifiers that type `sym` in the current group, fewest
  // modifiers first; keys in `skip` (our spare keys) are not the layout's.
  std::optional<Stroke> find(KeySym sym, const std::map<KeyCode, KeySym>& skip, bool any_group = false) const {
    std::optional<Stroke> best;
    for (int k = min_key(); k <= max_key(); ++k) {
      const auto code = static_cast<KeyCode>(k);
      if (skip.contains(code) || desc_->map->modmap[k]) continue;
      const int groups = XkbKeyNumGroups(desc_, k);
      for (int g = 0; g < groups; ++g) {
        if (!any_group && g != group_of(k)) continue;
        const int width = XkbKeyGroupWidth(desc_, k, g);
        for (int level = 0; level < width; ++level) {
          if (XkbKeySymEntry(desc_, k, level, g) != sym) continue;
          if (any_group) {
            // The physical key alone: a Latin letter's key in its own group.
            if (level == 0) return Stroke{code, 0};
            continue;
          }
          auto mods = mods_for_level(k, g, level);
          if (mods && (!best || std::popcount(*mods) < std::popcount(best->mods))) best = Stroke{code, *mods};
        }
      }
    }
    return best;
  }

  // The keysym of one of our spare keys, when it holds exactly one.
  KeySym sole_sym(KeyCode code) const {
    if (code < min_key() || code > max_key() || XkbKeyNumGroups(desc_, code) != 1 ||
        XkbKeyGroupWidth(desc_, code, 0) != 1)
      return NoSymbol;
    return XkbKeySymEntry(desc_, code, 0, 0);
  }

  std::vector<KeyCode> empty_keys() const {
    std::vector<KeyCode> out;
    for (int k = min_key(); k <= max_key(); ++k) {
      if (desc_->map->modmap[k]) continue;
      bool empty = true;
      for (int i = 0; i < XkbKeyNumSyms(desc_, k) && empty; ++i) empty = XkbKeySymsPtr(desc_, k)[i] == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(k));
    }
    return out;
  }

  // A key that sets the modifier `bit` while held, preferring the plain
  // Shift, Control and level-three keys over locks and latches.
  std::optional<KeyCode> modifier_key(unsigned bit) const {
    static constexpr std::array kPreferred = {XK_Shift_L,    XK_Shift_R,          XK_Control_L,
                                              XK_Control_R,  XK_ISO_Level3_Shift, XK_ISO_Level5_Shift,
                                              XK_Alt_L,      XK_Alt_R,            XK_Meta_L,
                                              XK_Super_L,    XK_Hyper_L,          XK_Mode_switch};
    std::optional<KeyCode> found;
    size_t rank = kPreferred.size();
    for (int k = min_key(); k <= max_key(); ++k) {
      if (!(desc_->map->modmap[k] & bit) || XkbKeyNumGroups(desc_, k) == 0) continue;
      const KeySym sym = XkbKeySymEntry(desc_, k, 0, group_of(k));
      const auto it = std::find(kPreferred.begin(), kPreferred.end(), sym);
      const auto r = static_cast<size_t>(it - kPreferred.begin());
      if (r < rank) {
        rank = r;
        found = static_cast<KeyCode>(k);
      }
    }
    return found;
  }

  // The key with an XKB name such as "AB04", whatever it carries.
  std::optional<KeyCode> named_key(const char* name) const {
    if (!desc_->names || !desc_->names->keys) return std::nullopt;
    for (int k = min_key(); k <= max_key(); ++k)
      if (std::strncmp(desc_->names->keys[k].name, name, XkbKeyNameLength) == 0) return static_cast<KeyCode>(k);
    return std::nullopt;
  }

 private:
  int group_of(int key) const {
    const int groups = XkbKeyNumGroups(desc_, key);
    return groups > 0 ? group_ % groups : 0;
  }

  // The modifiers that select `level`, when pressing them (with the locked
  // ones, such as Caps Lock, still in force) really gives that level.
  std::optional<unsigned> mods_for_level(int key, int group, int level) const {
    XkbKeyTypePtr type = XkbKeyKeyType(desc_, key, group);
    auto level_of = [&](unsigned mods) {
      for (int i = 0; i < type->map_count; ++i) {
        const auto& e = type->map[i];
        if (e.active && (mods & type->mods.mask) == e.mods.mask) return static_cast<int>(e.level);
      }
      return 0;
    };
    std::optional<unsigned> best;
    auto consider = [&](unsigned mods) {
      if (mods & (LockMask | Mod2Mask)) return;  // locks cannot be held for a key
      if (level_of(mods | locked_) != level) return;
      if (!best || std::popcount(mods) < std::popcount(*best)) best = mods;
    };
    consider(0);
    for (int i = 0; i < type->map_count; ++i)
      if (type->map[i].active && type->map[i].level == level) consider(type->map[i].mods.mask);
    return best;
  }

  XkbDescPtr desc_;
  int group_ = 0;
  unsigned locked_ = 0;
};

// Rebinds spare keys in one keymap change: each key gets one keysym on one
// level, or nothing. The XKB request names a range of keys; those in it we
// do not change are sent back as they are.
bool rebind(Display* dpy, const std::vector<std::pair<KeyCode, KeySym>>& changes) {
  if (changes.empty()) return true;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return false;
  int lo = xkb->max_key_code, hi = xkb->min_key_code;
  for (const auto& [code, sym] : changes) {
    if (sym == NoSymbol) {
      XkbChangeTypesOfKey(xkb, code, 0, XkbGroup1Mask, nullptr, nullptr);
    } else {
      int type = XkbOneLevelIndex;
      XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, &type, nullptr);
      if (KeySym* syms = XkbResizeKeySyms(xkb, code, 1)) syms[0] = sym;
    }
    lo = std::min<int>(lo, code);
    hi = std::max<int>(hi, code);
  }
  XkbMapChangesRec range{};
  range.changed = XkbKeySymsMask;
  range.first_key_sym = static_cast<KeyCode>(lo);
  range.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
  const bool ok = XkbChangeMap(dpy, xkb, &range);
  XkbFreeKeyboard(xkb, 0, True);
  XSync(dpy, False);
  return ok;
}

// Unbinds our spare keys once no typing happened for kUnbindAfter.
void schedule_unbind(uint64_t generation) {
  std::thread([generation] {
    std::this_thread::sleep_for(kUnbindAfter);
    Bindings& b = bindings();
    std::lock_guard lock(b.mutex);
    if (b.generation != generation || b.ours.empty()) return;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    std::vector<std::pair<KeyCode, KeySym>> changes;
    {
      const KeyView view(dpy);
      // Keys the layout took back meanwhile (a layout switch) stay as they are.
      for (const auto& [code, sym] : b.ours)
        if (view.ok() && view.sole_sym(code) == sym) changes.emplace_back(code, NoSymbol);
    }
    rebind(dpy, changes);
    XCloseDisplay(dpy);
    b.ours.clear();
  }).detach();
}

// The modifier keys the user holds down, let go while we type and held again
// afterwards (as far as XTest can: a key held on a real keyboard stays down
// there, and is then left alone).
class HeldModifiers {
 public:
  explicit HeldModifiers(Display* dpy) : dpy_(dpy) {
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return;
    char keys[32];
    XQueryKeymap(dpy, keys);
    std::set<KeyCode> seen;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[i];
      if (code && is_down(keys, code) && seen.insert(code).second) released_.push_back(code);
    }
    XFreeModifiermap(map);
    for (KeyCode code : released_) XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (!released_.empty()) XSync(dpy, False);
  }
  ~HeldModifiers() {
    if (released_.empty()) return;
    char keys[32];
    XQueryKeymap(dpy_, keys);
    for (KeyCode code : released_)
      if (!is_down(keys, code)) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XSync(dpy_, False);
  }
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

 private:
  static bool is_down(const char* keys, KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }
  Display* dpy_;
  std::vector<KeyCode> released_;
};

Window focus_window(Display* dpy) {
  Window w = None;
  int revert = 0;
  XGetInputFocus(dpy, &w, &revert);
  return w;
}

class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(Display* dpy) : dpy_(dpy) {}
  ~XTestKeyboard() override {
    chord_.reset();
    held_.reset();
    XCloseDisplay(dpy_);
  }
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  std::expected<void, std::string> type_text(std::string_view text) override {
    if (text.empty()) return {};
    std::vector<KeySym> syms;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (c < 0) return std::unexpected(std::string("the text is not valid UTF-8"));
      syms.push_back(keysym_for(c));
    }

    Bindings& b = bindings();
    std::lock_guard lock(b.mutex);
    // The shortcut tap must not read our own keys as hotkeys.
    shortcut::InjectionGuard guard;
    if (!focus_) focus_ = focus_window(dpy_);
    if (focus_window(dpy_) != *focus_) return std::unexpected(std::string(kFocusChanged));
    held_.emplace(dpy_);
    auto result = type_batches(b, syms);
    XSync(dpy_, False);
    held_.reset();
    b.last_key = Clock::now();
    schedule_unbind(++b.generation);
    return result;
  }

  std::expected<void, std::string> press_paste_modifier(PasteChord chord) override {
    shortcut::InjectionGuard guard;
    const KeyView view(dpy_);
    if (!view.ok()) return std::unexpected(std::string("key press of the paste chord failed: no keymap"));
    std::expected<std::pair<KeyCode, KeyCode>, std::string> keys;
    {
      std::lock_guard lock(bindings().mutex);
      keys = chord_keys(view, chord);
    }
    if (!keys) return std::unexpected("key press of " + keys.error());
    chord_.emplace(dpy_);
    chord_key_ = keys->second;
    chord_mod_ = keys->first;
    XTestFakeKeyEvent(dpy_, chord_mod_, True, CurrentTime);
    XSync(dpy_, False);
    return {};
  }
  std::expected<void, std::string> click_paste_key(PasteChord) override {
    if (!chord_key_) return std::unexpected(std::string("key click failed: the chord was not started"));
    shortcut::InjectionGuard guard;
    XTestFakeKeyEvent(dpy_, chord_key_, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, chord_key_, False, CurrentTime);
    XSync(dpy_, False);
    return {};
  }
  std::expected<void, std::string> release_paste_modifier(PasteChord) override {
    if (!chord_mod_) return std::unexpected(std::string("key release failed: the chord was not started"));
    shortcut::InjectionGuard guard;
    XTestFakeKeyEvent(dpy_, chord_mod_, False, CurrentTime);
    XSync(dpy_, False);
    chord_.reset();
    chord_key_ = chord_mod_ = 0;
    return {};
  }

 private:
  // The chord's modifier key and key as the current keymap has them: Insert
  // where it needs no other modifier, and the key that carries a Latin "v"
  // (as a user's own Ctrl+V under a Cyrillic layout), else the V position.
  static std::expected<std::pair<KeyCode, KeyCode>, std::string> chord_keys(const KeyView& view, PasteChord chord) {
    const std::map<KeyCode, KeySym>& ours = bindings().ours;
    const bool ctrl = chord == PasteChord::CtrlV;
    auto mod = view.modifier_key(ctrl ? ControlMask : ShiftMask);
    if (!mod) return std::unexpected(std::string(ctrl ? "Control" : "Shift") + ": no key carries it");
    std::optional<KeyCode> key;
    if (ctrl) {
      if (auto s = view.find(XK_v, ours); s && s->mods == 0) key = s->code;
      if (!key)
        if (auto s = view.find(XK_v, ours, true)) key = s->code;
      if (!key) key = view.named_key("AB04");
    } else {
      if (auto s = view.find(XK_Insert, ours); s && s->mods == 0) key = s->code;
      if (!key) key = view.named_key("INS");
    }
    if (!key) return std::unexpected(std::string(ctrl ? "v" : "Insert") + ": no key carries it");
    return std::pair{*mod, *key};
  }

  // Splits the text into batches whose missing characters fit on the spare
  // keys, binds each batch's characters in one change and types it.
  std::expected<void, std::string> type_batches(Bindings& b, const std::vector<KeySym>& syms) {
    auto view = std::make_unique<KeyView>(dpy_);
    if (!view->ok()) return std::unexpected(std::string("cannot read the keyboard map"));
    // Our keys the keymap lost meanwhile (a layout switch resets it) are
    // forgotten; the rest are spare keys like the empty ones.
    std::erase_if(b.ours, [&](const auto& entry) { return view->sole_sym(entry.first) != entry.second; });
    std::vector<KeyCode> spare = view->empty_keys();
    for (const auto& entry : b.ours) spare.push_back(entry.first);

    std::map<KeySym, std::optional<Stroke>> layout;  // the layout's own keys, looked up once per view
    auto own = [&](KeySym sym) -> const std::optional<Stroke>& {
      auto it = layout.find(sym);
      if (it == layout.end()) it = layout.emplace(sym, view->find(sym, b.ours)).first;
      return it->second;
    };

    size_t sent = 0;
    for (size_t i = 0; i < syms.size();) {
      // The longest run from i whose missing characters fit on the spare keys.
      std::set<KeySym> needed;
      size_t j = i;
      for (; j < syms.size(); ++j) {
        if (own(syms[j]) || needed.contains(syms[j])) continue;
        if (needed.size() == spare.size()) break;
        needed.insert(syms[j]);
      }
      if (j == i) return std::unexpected(std::string("no spare keycode for a character"));

      std::set<KeySym> bound;
      for (const auto& [code, sym] : b.ours) bound.insert(sym);
      std::vector<std::pair<KeyCode, KeySym>> changes;
      bool reuses = false;
      auto free_key = spare.begin();
      for (KeySym sym : needed) {
        if (bound.contains(sym)) continue;
        // A spare key whose character this batch does not need.
        while (free_key != spare.end() && b.ours.contains(*free_key) && needed.contains(b.ours[*free_key]))
          ++free_key;
        if (free_key == spare.end()) return std::unexpected(std::string("no spare keycode for a character"));
        reuses |= b.ours.contains(*free_key);
        changes.emplace_back(*free_key, sym);
        ++free_key;
      }
      if (!changes.empty()) {
        if (reuses) std::this_thread::sleep_until(b.last_key + kRebindPause);
        if (!rebind(dpy_, changes)) return std::unexpected(std::string("the keymap change was refused"));
        for (const auto& [code, sym] : changes) b.ours[code] = sym;
        view = std::make_unique<KeyView>(dpy_);
        if (!view->ok()) return std::unexpected(std::string("cannot read the keyboard map"));
        layout.clear();
        std::this_thread::sleep_for(kBindSettle);
      }

      std::map<KeySym, KeyCode> on_spare;
      for (const auto& [code, sym] : b.ours) on_spare[sym] = code;
      unsigned held = 0;
      for (; i < j; ++i, ++sent) {
        if (sent % kFocusCheckEvery == 0 && sent > 0) {
          if (held) hold(held, 0, *view);
          held = 0;
          if (focus_window(dpy_) != *focus_) {
            b.last_key = Clock::now();
            return std::unexpected(std::string(kFocusChanged));
          }
        }
        Stroke stroke;
        if (const auto& s = own(syms[i]))
          stroke = *s;
        else if (auto it = on_spare.find(syms[i]); it != on_spare.end())
          stroke = Stroke{it->second, 0};
        else
          return std::unexpected(std::string("no key for a character"));
        if (stroke.mods != held) {
          if (!hold(held, stroke.mods, *view)) return std::unexpected(std::string("no key for a modifier"));
          held = stroke.mods;
        }
        XTestFakeKeyEvent(dpy_, stroke.code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, stroke.code, False, CurrentTime);
      }
      if (held) hold(held, 0, *view);
      XSync(dpy_, False);
      b.last_key = Clock::now();
    }
    return {};
  }

  // Moves the held modifiers from `from` to `to`.
  bool hold(unsigned from, unsigned to, const KeyView& view) {
    for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
      if (((from ^ to) & bit) == 0) continue;
      auto key = view.modifier_key(bit);
      if (!key) return false;
      XTestFakeKeyEvent(dpy_, *key, (to & bit) != 0, CurrentTime);
    }
    return true;
  }

  Display* dpy_;
  std::optional<Window> focus_;
  std::optional<HeldModifiers> held_;
  std::optional<HeldModifiers> chord_;
  KeyCode chord_key_ = 0;
  KeyCode chord_mod_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Keyboard>, std::string> create_x11_keyboard() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::unexpected(std::string("no X11 display: DISPLAY is not set"));
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected("cannot open the X11 display " + std::string(display));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return std::unexpected(std::string("the X server has no XTest extension"));
  }
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  int opcode = 0;
  if (!XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return std::unexpected(std::string("the X server has no XKB extension"));
  }
  return std::make_unique<XTestKeyboard>(dpy);
}

}  // namespace murmex::text_injector::platform
