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
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shortcut/injection_guard.h"
#include "text_injector/platform/key_guard.h"
#include "text_injector/platform/platform.h"
#include "text_injector/platform/spare_keys.h"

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
// Between the steps of a paste chord: browsers read a chord whose key
// arrives together with its modifier unreliably.
constexpr auto kChordStepPause = 8ms;
// Keys sent between two looks at the keyboard focus, each group under a
// server grab so the focus cannot move while it is typed.
constexpr size_t kFocusCheckEvery = 16;
// LibreOffice's X11 backend takes a key's release followed straight by a
// press of the same key with the same time stamp (the server's millisecond)
// for auto-repeat and drops that press ("bookkeeper" arrives as "bokeper").
// A tap of a key with nothing on it between the two breaks that pattern at
// no cost; where no such key is left, the press waits for the next
// millisecond instead.
constexpr auto kRepeatPause = 1ms;

// Every key event of ours goes through here: the guard hears of a press
// before the server does, so no key stays down if this process dies.
void fake_key(Display* dpy, KeyCode code, bool down) {
  if (down) key_guard::pressed(code);
  shortcut::note_injected_key(code, down);
  XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
  if (!down) key_guard::released(code);
}

KeySym keysym_for(UChar32 c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x1000000 + c);
}

using spare_keys::Levels;
using spare_keys::rebind;

// Spare keys bound by this process, shared by every keyboard. Every change
// is written down (spare_keys.h), so the keys are given back however the
// process ends.
struct Bindings {
  std::timed_mutex mutex;
  std::map<KeyCode, Levels> ours;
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
    if (desc_) XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyTypeNamesMask, desc_);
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
  std::optional<Stroke> find(KeySym sym, const std::map<KeyCode, Levels>& skip, bool any_group = false) const {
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

  // What one of our spare keys carries: its one group's keysyms.
  Levels levels(KeyCode code) const { return spare_keys::levels_on(desc_, code); }
  // The stroke for `sym` on one given key.
  std::optional<Stroke> stroke_on(KeyCode code, KeySym sym) const {
    const Levels syms = levels(code);
    for (size_t level = 0; level < syms.size(); ++level)
      if (syms[level] == sym)
        if (auto mods = mods_for_level(code, 0, static_cast<int>(level))) return Stroke{code, *mods};
    return std::nullopt;
  }

  // The key type our spare keys get, and how many keysyms it carries: four
  // levels where the layout has a level-three key, else two (Shift).
  std::pair<int, size_t> spare_type(Display* dpy) const {
    const Atom four = XInternAtom(dpy, "FOUR_LEVEL", True);
    for (int i = 0; four != None && i < desc_->map->num_types; ++i) {
      const XkbKeyTypeRec& t = desc_->map->types[i];
      if (t.name != four || t.num_levels != 4) continue;
      bool reachable = true;
      for (unsigned bit = 1; bit < 0x100; bit <<= 1)
        if ((t.mods.mask & bit) && !modifier_key(bit)) reachable = false;
      if (reachable) return {i, 4};
    }
    return {XkbTwoLevelIndex, 2};
  }

  // A key with nothing on it that is none of ours, the last one, which our
  // spare keys take the latest.
  std::optional<KeyCode> blank_key(const std::map<KeyCode, Levels>& ours) const {
    const auto empty = empty_keys();
    for (auto it = empty.rbegin(); it != empty.rend(); ++it)
      if (!ours.contains(*it)) return *it;
    return std::nullopt;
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

// Written down before the keymap changes: a process ended in between
// leaves a key too many in its record, never one too few.
void note_before_binding(const Bindings& b, const std::map<KeyCode, Levels>& changes) {
  auto keys = b.ours;
  for (const auto& [code, levels] : changes) keys[code] = levels;
  spare_keys::write_record(keys);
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
    std::map<KeyCode, Levels> changes;
    {
      const KeyView view(dpy);
      // Keys the layout took back meanwhile (a layout switch) stay as they are.
      for (const auto& [code, syms] : b.ours)
        if (view.ok() && view.levels(code) == syms) changes[code] = Levels(syms.size(), NoSymbol);
    }
    rebind(dpy, changes, XkbOneLevelIndex);
    XCloseDisplay(dpy);
    b.ours.clear();
    spare_keys::write_record(b.ours);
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
    for (KeyCode code : released_) fake_key(dpy, code, false);
    if (!released_.empty()) XSync(dpy, False);
  }
  ~HeldModifiers() {
    if (released_.empty()) return;
    char keys[32];
    XQueryKeymap(dpy_, keys);
    for (KeyCode code : released_)
      if (!is_down(keys, code)) fake_key(dpy_, code, true);
    XSync(dpy_, False);
  }
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

 private:
  static bool is_down(const char* keys, KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }
  Display* dpy_;
  std::vector<KeyCode> released_;
};

// The top-level window (the window manager's frame) that holds the keyboard
// focus. Toolkits move the focus between a window and their own children
// (GTK's and Java's focus proxies), which is no change of application
// window. Asked only under a server grab, where no window can vanish while
// the tree is walked.
Window focus_window(Display* dpy) {
  Window w = None;
  int revert = 0;
  XGetInputFocus(dpy, &w, &revert);
  for (int depth = 0; w != None && w != PointerRoot && depth < 32; ++depth) {
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == None) break;
    w = parent;
  }
  return w;
}

// Holds the server while a group of keys is sent: requests of other clients
// (a window manager moving the focus among them) wait until it ends.
class ServerGrab {
 public:
  explicit ServerGrab(Display* dpy) : dpy_(dpy) { XGrabServer(dpy_); }
  ~ServerGrab() {
    XUngrabServer(dpy_);
    XFlush(dpy_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* dpy_;
};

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

  void expect_text(std::string_view text) override {
    if (auto syms = keysyms_of(text)) ahead_ = std::move(*syms);
  }

  std::expected<void, std::string> type_text(std::string_view text) override {
    if (text.empty()) return {};
    auto parsed = keysyms_of(text);
    if (!parsed) return std::unexpected(std::string("the text is not valid UTF-8"));
    std::vector<KeySym> syms = std::move(*parsed);
    // The rest of the expected text follows this piece: its characters may
    // share this piece's keymap changes.
    const size_t typed = syms.size();
    if (ahead_.size() >= typed && std::equal(syms.begin(), syms.end(), ahead_.begin())) {
      ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(typed));
      syms.insert(syms.end(), ahead_.begin(), ahead_.end());
    } else {
      ahead_.clear();
    }

    Bindings& b = bindings();
    std::lock_guard lock(b.mutex);
    // The shortcut tap must not read our own keys as hotkeys.
    shortcut::InjectionGuard guard;
    {
      const ServerGrab grab(dpy_);
      if (!focus_) focus_ = focus_window(dpy_);
      if (focus_window(dpy_) != *focus_) return std::unexpected(std::string(kFocusChanged));
    }
    held_.emplace(dpy_);
    auto result = type_batches(b, syms, typed);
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
      keys = chord_keys(view, chord, bindings());
    }
    if (!keys) return std::unexpected("key press of " + keys.error());
    chord_.emplace(dpy_);
    chord_key_ = keys->second;
    chord_mod_ = keys->first;
    fake_key(dpy_, chord_mod_, true);
    XSync(dpy_, False);
    std::this_thread::sleep_for(kChordStepPause);
    return {};
  }
  std::expected<void, std::string> click_paste_key(PasteChord) override {
    if (!chord_key_) return std::unexpected(std::string("key click failed: the chord was not started"));
    shortcut::InjectionGuard guard;
    fake_key(dpy_, chord_key_, true);
    XSync(dpy_, False);
    std::this_thread::sleep_for(kChordStepPause);
    fake_key(dpy_, chord_key_, false);
    XSync(dpy_, False);
    std::this_thread::sleep_for(kChordStepPause);
    return {};
  }
  std::expected<void, std::string> release_paste_modifier(PasteChord) override {
    if (!chord_mod_) return std::unexpected(std::string("key release failed: the chord was not started"));
    shortcut::InjectionGuard guard;
    fake_key(dpy_, chord_mod_, false);
    XSync(dpy_, False);
    chord_.reset();
    chord_key_ = chord_mod_ = 0;
    return {};
  }

 private:
  // The chord's modifier key and key as the current keymap has them: Insert
  // where it needs no other modifier, and the key that carries a Latin "v",
  // in another group too (as a user's own Ctrl+V under a Cyrillic layout
  // beside a Latin one). Under a layout without any, Chromium takes the key
  // in the V position and the others a spare key carrying "v".
  std::expected<std::pair<KeyCode, KeyCode>, std::string> chord_keys(const KeyView& view, PasteChord chord,
                                                                     Bindings& b) {
    const std::map<KeyCode, Levels>& ours = b.ours;
    const bool ctrl = chord == PasteChord::CtrlV;
    auto mod = view.modifier_key(ctrl ? ControlMask : ShiftMask);
    if (!mod) return std::unexpected(std::string(ctrl ? "Control" : "Shift") + ": no key carries it");
    std::optional<KeyCode> key;
    if (ctrl) {
      if (auto s = view.find(XK_v, ours); s && s->mods == 0) key = s->code;
      if (!key)
        if (auto s = view.find(XK_v, ours, true)) key = s->code;
      if (!key) {
        const auto app = focused_app();
        if (app && positional_shortcuts(app->instance, app->klass)) key = view.named_key("AB04");
      }
      if (!key) key = bind_alone(b, XK_v);
    } else {
      if (auto s = view.find(XK_Insert, ours); s && s->mods == 0) key = s->code;
      if (!key) key = view.named_key("INS");
    }
    if (!key) return std::unexpected(std::string(ctrl ? "v" : "Insert") + ": no key carries it");
    return std::pair{*mod, *key};
  }

  // Puts one keysym on the first level of a spare key of its own.
  std::optional<KeyCode> bind_alone(Bindings& b, KeySym sym) {
    const KeyView view(dpy_);
    if (!view.ok()) return std::nullopt;
    std::erase_if(b.ours, [&](const auto& entry) { return view.levels(entry.first) != entry.second; });
    for (const auto& [code, levels] : b.ours)
      if (!levels.empty() && levels[0] == sym) return code;
    const auto [type, width] = view.spare_type(dpy_);
    const auto empty = view.empty_keys();
    KeyCode code = 0;
    if (!empty.empty()) {
      code = empty.front();
    } else if (!b.ours.empty()) {
      code = b.ours.begin()->first;
      std::this_thread::sleep_until(b.last_key + kRebindPause);
    } else {
      return std::nullopt;
    }
    Levels levels(width, NoSymbol);
    levels[0] = sym;
    note_before_binding(b, {{code, levels}});
    if (!rebind(dpy_, {{code, levels}}, type)) return std::nullopt;
    b.ours[code] = levels;
    spare_keys::write_record(b.ours);
    std::this_thread::sleep_for(kBindSettle);
    schedule_unbind(++b.generation);
    return code;
  }

  static std::optional<std::vector<KeySym>> keysyms_of(std::string_view text) {
    std::vector<KeySym> syms;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (c < 0) return std::nullopt;
      syms.push_back(keysym_for(c));
    }
    return syms;
  }

  // Splits the first `count` characters into batches whose missing
  // characters fit on the spare keys, binds each batch's characters in one
  // change and types it. Characters after `count` are only looked at, so a
  // batch binds for them too while there are keys to spare.
  std::expected<void, std::string> type_batches(Bindings& b, const std::vector<KeySym>& syms, size_t count) {
    auto view = std::make_unique<KeyView>(dpy_);
    if (!view->ok()) return std::unexpected(std::string("cannot read the keyboard map"));
    // Our keys the keymap lost meanwhile (a layout switch resets it) are
    // forgotten; the rest are spare keys like the empty ones.
    std::erase_if(b.ours, [&](const auto& entry) { return view->levels(entry.first) != entry.second; });
    const auto [type, width] = view->spare_type(dpy_);
    std::vector<KeyCode> spare = view->empty_keys();
    for (const auto& entry : b.ours) spare.push_back(entry.first);
    const size_t capacity = spare.size() * width;

    std::map<KeySym, std::optional<Stroke>> layout;  // the layout's own keys, looked up once per view
    auto own = [&](KeySym sym) -> const std::optional<Stroke>& {
      auto it = layout.find(sym);
      if (it == layout.end()) it = layout.emplace(sym, view->find(sym, b.ours)).first;
      return it->second;
    };

    size_t sent = 0;
    for (size_t i = 0; i < count;) {
      // The longest run from i whose missing characters fit on the spare keys.
      std::set<KeySym> needed;
      size_t j = i;
      for (; j < syms.size(); ++j) {
        if (own(syms[j]) || needed.contains(syms[j])) continue;
        if (needed.size() == capacity) break;
        needed.insert(syms[j]);
      }
      if (j == i) return std::unexpected(std::string("no spare keycode for a character"));
      j = std::min(j, count);

      // Each needed keysym not on a spare key yet takes a level that holds
      // nothing or nothing this batch needs.
      std::map<KeyCode, Levels> keys;
      std::set<KeySym> bound;
      for (KeyCode code : spare) {
        Levels current = b.ours.contains(code) ? b.ours[code] : Levels{};
        current.resize(width, NoSymbol);
        for (KeySym sym : current) bound.insert(sym);
        keys[code] = std::move(current);
      }
      std::map<KeyCode, Levels> changes;
      bool reuses = false;
      auto key = spare.begin();
      size_t level = 0;
      for (KeySym sym : needed) {
        if (bound.contains(sym)) continue;
        for (; key != spare.end(); level = (level + 1) % width, key += level == 0) {
          const KeySym old = keys[*key][level];
          if (old == NoSymbol || !needed.contains(old)) break;
        }
        if (key == spare.end()) return std::unexpected(std::string("no spare keycode for a character"));
        reuses |= keys[*key][level] != NoSymbol;
        keys[*key][level] = sym;
        changes[*key] = keys[*key];
        level = (level + 1) % width;
        key += level == 0;
      }
      if (!changes.empty()) {
        if (reuses) std::this_thread::sleep_until(b.last_key + kRebindPause);
        note_before_binding(b, changes);
        if (!rebind(dpy_, changes, type)) return std::unexpected(std::string("the keymap change was refused"));
        for (const auto& [code, levels] : changes) b.ours[code] = levels;
        spare_keys::write_record(b.ours);
        view = std::make_unique<KeyView>(dpy_);
        if (!view->ok()) return std::unexpected(std::string("cannot read the keyboard map"));
        layout.clear();
        std::this_thread::sleep_for(kBindSettle);
      }

      std::map<KeySym, Stroke> on_spare;
      for (const auto& [code, levels] : b.ours)
        for (KeySym sym : levels)
          if (sym != NoSymbol && needed.contains(sym))
            if (auto stroke = view->stroke_on(code, sym)) on_spare[sym] = *stroke;
      const std::optional<KeyCode> blank = view->blank_key(b.ours);
      unsigned held = 0;
      std::optional<ServerGrab> grab;
      for (; i < j; ++i, ++sent) {
        if (!grab || sent % kFocusCheckEvery == 0) {
          if (held) hold(held, 0, *view);
          held = 0;
          // The keys so far reach their window before the grab ends.
          XSync(dpy_, False);
          grab.reset();
          grab.emplace(dpy_);
          if (focus_window(dpy_) != *focus_) {
            grab.reset();
            b.last_key = Clock::now();
            return std::unexpected(std::string(kFocusChanged));
          }
        }
        Stroke stroke;
        if (const auto& s = own(syms[i]))
          stroke = *s;
        else if (auto it = on_spare.find(syms[i]); it != on_spare.end())
          stroke = it->second;
        else
          return std::unexpected(std::string("no key for a character"));
        if (stroke.mods != held) {
          if (!hold(held, stroke.mods, *view)) return std::unexpected(std::string("no key for a modifier"));
          held = stroke.mods;
        }
        if (stroke.code == last_code_ && blank) {
          fake_key(dpy_, *blank, true);
          fake_key(dpy_, *blank, false);
        } else if (stroke.code == last_code_) {
          XSync(dpy_, False);
          std::this_thread::sleep_for(kRepeatPause);
        }
        fake_key(dpy_, stroke.code, true);
        fake_key(dpy_, stroke.code, false);
        last_code_ = stroke.code;
      }
      if (held) hold(held, 0, *view);
      XSync(dpy_, False);
      grab.reset();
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
      fake_key(dpy_, *key, (to & bit) != 0);
    }
    return true;
  }

  Display* dpy_;
  std::vector<KeySym> ahead_;
  std::optional<Window> focus_;
  // The key pressed last, so pressing it again is told from auto-repeat.
  KeyCode last_code_ = 0;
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
  key_guard::start();
  // Spare keys an earlier process left bound (killed before it or its
  // guard could give them back) are free again before we count them.
  (void)spare_keys::reclaim_left_records(dpy);
  return std::make_unique<XTestKeyboard>(dpy);
}

void give_back_spare_keys() {
  Bindings& b = bindings();
  // Typing that does not end soon keeps them; the guard or the next start
  // gives them back then.
  std::unique_lock lock(b.mutex, std::defer_lock);
  if (!lock.try_lock_for(2s)) return;
  ++b.generation;  // a pending unbind has nothing left to do
  if (b.ours.empty()) return;
  if (Display* dpy = XOpenDisplay(nullptr)) {
    (void)spare_keys::unbind_if_unchanged(dpy, b.ours);
    XCloseDisplay(dpy);
  }
  b.ours.clear();
  spare_keys::write_record(b.ours);
}

}  // namespace murmex::text_injector::platform
