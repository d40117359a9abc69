#pragma once
// What the text injector needs from the desktop: a synthetic keyboard and the
// clipboard. The X11 keyboard (libxdo) and the GTK clipboard live beside this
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

// A synthetic keyboard, created per typing attempt or paste.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Types the text into the focused window.
  virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
  // The paste chord in three steps (Ctrl on X11).
  virtual std::expected<void, std::string> press_paste_modifier() = 0;
  virtual std::expected<void, std::string> click_paste_key() = 0;
  virtual std::expected<void, std::string> release_paste_modifier() = 0;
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

// Everything the clipboard offered before a paste, in the owner's order.
struct SavedClipboard {
  std::vector<SavedTarget> targets;
};

enum class RestoreOutcome { Restored, Cleared, Skipped, Failed };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Reads every target the clipboard offers; nothing when it is empty or no
  // target could be read.
  virtual std::expected<std::optional<SavedClipboard>, std::string> save() = 0;
  // Puts the text on the clipboard, owned by this program.
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  // Returns at once. Once `delay` has passed and the text written last was
  // fetched by a target (or `fetch_wait` has passed), writes `saved` back, or
  // clears the clipboard when nothing was saved, then calls `done`. When
  // another program took the clipboard meanwhile, its contents stay. `done`
  // is called exactly once, at once when the restore cannot be scheduled.
  virtual void schedule_restore(std::optional<SavedClipboard> saved, std::chrono::milliseconds delay,
                                std::chrono::milliseconds fetch_wait, std::function<void(RestoreOutcome)> done) = 0;
};

// libxdo on the X display named by DISPLAY.
std::expected<std::unique_ptr<Keyboard>, std::string> create_x11_keyboard();
// The GTK clipboard of the running application; every call fails cleanly
// when no GTK application runs.
std::shared_ptr<Clipboard> gtk_clipboard();

}  // namespace murmex::text_injector::platform
