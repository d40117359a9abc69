// The synthetic keyboard over libxdo (XTest on the focused window).
//
// Characters the keyboard layout lacks (é on a US layout, any CJK text) need
// a keycode bound to their keysym. libxdo rebinds one scratch keycode per
// character and unbinds it right after the key event, which races the target
// application: when it reads the keymap after the unbinding, the character
// is lost. So before typing, every missing keysym gets a spare keycode of its
// own, and those bindings stay until a while after the last typing.
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shortcut/injection_guard.h"
#include "text_injector/platform/platform.h"

// xdo.h declares C functions without extern "C".
extern "C" {
#include <xdo.h>
}
#include <X11/keysym.h>

namespace murmex::text_injector::platform {

namespace {

using namespace std::chrono_literals;

constexpr useconds_t kKeyDelayUs = 6000;
// How long spare keycodes keep their characters after the last typing, so
// the target has read every key event before the binding goes.
constexpr auto kUnbindAfter = 3s;
// Before a spare keycode is rebound while typing one long text.
constexpr auto kRebindPause = 250ms;
// After new bindings, before the first key on them: clients reload their
// keymap when told of the change, and a key event that overtakes the reload
// is read with the old map.
constexpr auto kBindSettle = 60ms;

KeySym keysym_for(UChar32 c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x1000000 + c);
}

// Spare keycodes bound by this process, shared by every keyboard.
struct Bindings {
  std::mutex mutex;
  std::map<KeySym, KeyCode> bound;
  uint64_t generation = 0;
};
Bindings& bindings() {
  static auto* b = new Bindings();
  return *b;
}

// Applies keycode bindings with as few mapping changes as possible: each
// change makes every client reload its keymap, and a client still busy with
// one change can miss the next, dropping the character typed on that key.
// Spare keycodes are empty, so a run of adjacent ones is rewritten at once.
void set_keycodes(Display* dpy, std::vector<std::pair<KeyCode, KeySym>> changes) {
  std::sort(changes.begin(), changes.end());
  for (size_t i = 0; i < changes.size();) {
    size_t j = i + 1;
    while (j < changes.size() && changes[j].first == changes[j - 1].first + 1) ++j;
    std::vector<KeySym> syms;
    for (size_t k = i; k < j; ++k) {
      syms.push_back(changes[k].second);
      syms.push_back(changes[k].second);
    }
    XChangeKeyboardMapping(dpy, changes[i].first, 2, syms.data(), static_cast<int>(j - i));
    i = j;
  }
}

// The server's keymap as it is now. Xlib's own copy (XKeysymToKeycode) is
// refreshed only by mapping events, which this connection never reads, so
// after a layout switch or our own unbinding it names keys that no longer
// carry the character.
class Keymap {
 public:
  explicit Keymap(Display* dpy) {
    XDisplayKeycodes(dpy, &min_, &max_);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (map) {
      syms_.assign(map, map + static_cast<size_t>(max_ - min_ + 1) * static_cast<size_t>(per_));
      XFree(map);
    }
  }
  bool has(KeySym sym) const { return std::find(syms_.begin(), syms_.end(), sym) != syms_.end(); }
  bool holds(KeyCode code, KeySym sym) const {
    if (code < min_ || code > max_ || syms_.empty()) return false;
    auto row = syms_.begin() + (code - min_) * per_;
    return std::find(row, row + per_, sym) != row + per_;
  }
  // Keycodes with nothing on them, the last one left for libxdo's own use.
  std::vector<KeyCode> spare() const {
    std::vector<KeyCode> out;
    for (int k = min_; k <= max_ && !syms_.empty(); ++k) {
      auto row = syms_.begin() + (k - min_) * per_;
      if (std::all_of(row, row + per_, [](KeySym s) { return s == NoSymbol; })) out.push_back(static_cast<KeyCode>(k));
    }
    if (!out.empty()) out.pop_back();
    return out;
  }

 private:
  int min_ = 0, max_ = 0, per_ = 0;
  std::vector<KeySym> syms_;
};

// Unbinds everything once no typing happened for kUnbindAfter.
void schedule_unbind(uint64_t generation) {
  std::thread([generation] {
    std::this_thread::sleep_for(kUnbindAfter);
    Bindings& b = bindings();
    std::lock_guard lock(b.mutex);
    if (b.generation != generation || b.bound.empty()) return;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    std::vector<std::pair<KeyCode, KeySym>> changes;
    for (auto& [sym, code] : b.bound) changes.emplace_back(code, NoSymbol);
    set_keycodes(dpy, std::move(changes));
    XSync(dpy, False);
    XCloseDisplay(dpy);
    b.bound.clear();
  }).detach();
}

struct ChordKeys {
  const char* modifiers;
  const char* key;
};
ChordKeys chord_keys(PasteChord chord) {
  switch (chord) {
    case PasteChord::ShiftInsert: return {"Shift_L", "Insert"};
    case PasteChord::CtrlV: break;
  }
  return {"Control_L", "v"};
}

class XdoKeyboard final : public Keyboard {
 public:
  explicit XdoKeyboard(xdo_t* xdo) : xdo_(xdo) {}
  ~XdoKeyboard() override { xdo_free(xdo_); }
  XdoKeyboard(const XdoKeyboard&) = delete;
  XdoKeyboard& operator=(const XdoKeyboard&) = delete;

  std::expected<void, std::string> type_text(std::string_view text) override {
    if (text.empty()) return {};
    Bindings& b = bindings();
    std::lock_guard lock(b.mutex);
    Display* dpy = xdo_->xdpy;
    // The shortcut tap must not read our own keys as hotkeys.
    shortcut::InjectionGuard guard;

    const Keymap keymap(dpy);
    // Bindings the keymap lost meanwhile (a layout switch resets it) are
    // bound again.
    std::erase_if(b.bound, [&](const auto& entry) { return !keymap.holds(entry.second, entry.first); });
    std::vector<KeyCode> spare;
    bool spare_read = false;
    std::string segment;
    std::set<KeySym> segment_syms;
    std::vector<std::pair<KeyCode, KeySym>> pending;  // bindings not applied yet
    auto flush = [&]() -> std::expected<void, std::string> {
      if (segment.empty()) return {};
      if (!pending.empty()) {
        set_keycodes(dpy, std::exchange(pending, {}));
        XSync(dpy, False);
        std::this_thread::sleep_for(kBindSettle);
      }
      auto r = type_with_fresh_map(dpy, segment);
      segment.clear();
      segment_syms.clear();
      return r;
    };

    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (c < 0) return std::unexpected(std::string("the text is not valid UTF-8"));
      const KeySym sym = keysym_for(c);
      if (!b.bound.contains(sym) && !keymap.has(sym)) {
        if (!spare_read) {
          spare = keymap.spare();
          spare_read = true;
        }
        if (spare.empty()) {
          // Out of spare keycodes: type what is bound, then reuse the ones
          // this segment does not need.
          if (auto r = flush(); !r) return r;
          std::this_thread::sleep_for(kRebindPause);
          std::vector<std::pair<KeyCode, KeySym>> unbind;
          for (auto it = b.bound.begin(); it != b.bound.end();) {
            spare.push_back(it->second);
            unbind.emplace_back(it->second, NoSymbol);
            it = b.bound.erase(it);
          }
          set_keycodes(dpy, std::move(unbind));
          XSync(dpy, False);
          if (spare.empty()) return std::unexpected(std::string("no spare keycode for a character"));
        }
        KeyCode code = spare.back();
        spare.pop_back();
        pending.emplace_back(code, sym);
        b.bound[sym] = code;
      }
      segment_syms.insert(sym);
      segment.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    XSync(dpy, False);
    auto r = flush();
    schedule_unbind(++b.generation);
    return r;
  }

  std::expected<void, std::string> press_paste_modifier(PasteChord chord) override {
    return keys(xdo_send_keysequence_window_down, chord_keys(chord).modifiers, "key press");
  }
  std::expected<void, std::string> click_paste_key(PasteChord chord) override {
    return keys(xdo_send_keysequence_window, chord_keys(chord).key, "key click");
  }
  std::expected<void, std::string> release_paste_modifier(PasteChord chord) override {
    return keys(xdo_send_keysequence_window_up, chord_keys(chord).modifiers, "key release");
  }

 private:
  // libxdo reads the keymap when it is created: a fresh instance sees the
  // bindings just made and types those characters without rebinding.
  std::expected<void, std::string> type_with_fresh_map(Display* dpy, const std::string& text) {
    XSync(dpy, False);
    xdo_t* typer = xdo_new_with_opened_display(dpy, nullptr, 0);
    if (!typer) return std::unexpected(std::string("cannot read the keyboard map"));
    int rc = xdo_enter_text_window(typer, CURRENTWINDOW, text.c_str(), kKeyDelayUs);
    XSync(dpy, False);
    xdo_free(typer);
    if (rc != XDO_SUCCESS) return std::unexpected("xdo_enter_text_window failed (code " + std::to_string(rc) + ")");
    return {};
  }

  using SendFn = int (*)(const xdo_t*, Window, const char*, useconds_t);
  std::expected<void, std::string> keys(SendFn fn, const char* sequence, const char* what) {
    shortcut::InjectionGuard guard;
    int rc = fn(xdo_, CURRENTWINDOW, sequence, kKeyDelayUs);
    XSync(xdo_->xdpy, False);
    if (rc != XDO_SUCCESS)
      return std::unexpected(std::string(what) + " of " + sequence + " failed (code " + std::to_string(rc) + ")");
    return {};
  }

  xdo_t* xdo_;
};

}  // namespace

std::expected<std::unique_ptr<Keyboard>, std::string> create_x11_keyboard() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::unexpected(std::string("no X11 display: DISPLAY is not set"));
  xdo_t* xdo = xdo_new(nullptr);
  if (!xdo) return std::unexpected("cannot open the X11 display " + std::string(display));
  return std::make_unique<XdoKeyboard>(xdo);
}

}  // namespace murmex::text_injector::platform
