#pragma once
// What the text injector needs from the desktop: a synthetic keyboard and the
// clipboard. The X11 keyboard (XTest) and the GTK clipboard live beside this
// header; tests substitute their own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmex::text_injector::platform {

// How the focused application pastes: most take Ctrl+V from the clipboard;
// terminal emulators paste the primary selection on Shift+Insert, and Emacs,
// which reads Ctrl+V as "scroll", yanks the clipboard on Shift+Insert.
enum class PasteChord { CtrlV, ShiftInsert, ShiftInsertClipboard };

// The selection a chord pastes from.
enum class Selection { Clipboard, Primary };
inline Selection selection_for(PasteChord chord) {
  return chord == PasteChord::ShiftInsert ? Selection::Primary : Selection::Clipboard;
}
std::string_view chord_name(PasteChord chord);

// The chord for a window's WM_CLASS instance and class names.
PasteChord paste_chord_for_class(std::string_view instance, std::string_view klass);
// Whether a WM_CLASS is one Java's AWT gives its windows: "sun-awt-X11-…",
// or its focus proxy's, the child of a frame that holds the X focus.
bool java_class(std::string_view instance, std::string_view klass);
bool java_focus_proxy(std::string_view instance, std::string_view klass);
// Whether the text has characters beyond U+FFFF, which typing cannot
// deliver to Java: its AWT reads a key's character as 16 bits and cuts them.
bool beyond_16_bits(std::string_view text);

// Whether the application reads shortcuts by the physical key (Chromium and
// the programs built on it), so Ctrl+V under a layout without Latin letters
// must come from the key in the V position.
bool positional_shortcuts(std::string_view instance, std::string_view klass);

// The WM_CLASS names of the window that has the keyboard focus (or of its
// nearest ancestor with one), and whether a window up to its top-level is
// Java's.
struct FocusedApp {
  std::string instance;
  std::string klass;
  bool java = false;
};
std::optional<FocusedApp> focused_app();
// The chord for the focused window (Ctrl+V when it cannot be told).
PasteChord focused_paste_chord();
bool focused_app_must_paste(std::string_view text);
using ChordPicker = std::function<PasteChord()>;
using PastePredicate = std::function<bool(std::string_view text)>;

// What type_text answers when the keyboard focus moved to another window
// while it typed: it stops there, so the rest does not land in the wrong place.
inline constexpr std::string_view kFocusChanged = "the focused window changed";

// A synthetic keyboard, created per typing attempt or paste.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Types the text into the focused window. Modifiers the user holds are
  // let go for the while and held again afterwards. Fails with kFocusChanged
  // once the focus is no longer on the window it first typed into.
  virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
  // The whole text about to be typed in pieces: lets the keyboard prepare
  // for what comes after the piece it types.
  virtual void expect_text(std::string_view) {}
  // The paste chord in three steps: its modifiers down, its key, modifiers
  // up. The user's held modifiers are out of the way from the first step to
  // the last.
  virtual std::expected<void, std::string> press_paste_modifier(PasteChord chord) = 0;
  virtual std::expected<void, std::string> click_paste_key(PasteChord chord) = 0;
  virtual std::expected<void, std::string> release_paste_modifier(PasteChord chord) = 0;
};

using KeyboardFactory = std::function<std::expected<std::unique_ptr<Keyboard>, std::string>()>;

// One clipboard target as it was read: its name, the type and format the
// owner answered with, and the bytes.
struct SavedTarget {
  std::string target;
  std::string type;
  int format = 8;
  std::vector<uint8_t> data;
};

// What could be read of the clipboard before a paste, in the owner's order;
// `unread` targets were offered but not read in time.
struct SavedClipboard {
  std::vector<SavedTarget> targets;
  size_t unread = 0;
};

enum class RestoreOutcome { Restored, Cleared, Skipped, Failed };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Reads the targets the clipboard offers, text first, for a bounded time:
  // nothing when the clipboard is empty, an error when it holds something
  // of which nothing could be read.
  virtual std::expected<std::optional<SavedClipboard>, std::string> save() = 0;
  // Puts the text on the clipboard, owned by this program.
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  // Returns at once. Once `delay` has passed, the text written last was
  // fetched by a target and no target read it for `delay` (or `fetch_wait`
  // has passed), writes `saved` back, or
  // clears the clipboard when nothing was saved, then calls `done`. When
  // another program took the clipboard meanwhile, its contents stay. `done`
  // is called exactly once, at once when the restore cannot be scheduled.
  virtual void schedule_restore(std::optional<SavedClipboard> saved, std::chrono::milliseconds delay,
                                std::chrono::milliseconds fetch_wait, std::function<void(RestoreOutcome)> done) = 0;
};

// XTest on the X display named by DISPLAY.
std::expected<std::unique_ptr<Keyboard>, std::string> create_x11_keyboard();
// Unbinds the spare keys our typing bound (on a quit: they would stay bound
// on the X server after us).
void give_back_spare_keys();
// The clipboard (or the primary selection) through the running GTK
// application; every call fails cleanly when no GTK application runs.
std::shared_ptr<Clipboard> gtk_clipboard(Selection which = Selection::Clipboard);

}  // namespace murmex::text_injector::platform
