#pragma once
// Puts a finished text into the application that has the keyboard focus:
// short single-line texts are typed, in chunks of 100 grapheme clusters;
// texts with a line feed or over 400 clusters, and any typing that fails,
// go through the clipboard with the focused application's paste chord (Ctrl+V,
// or a terminal's own), and the user's clipboard is put back afterwards. Nothing is reported to the caller: every outcome is logged.
//
// Insertions run one at a time, and a new one waits until the previous
// paste has put the user's clipboard back, so a quick second paste never
// saves the first one's text as "the user's clipboard".
//
// insert_text blocks its caller for the whole insertion and must not run on
// the GTK main thread (the clipboard work happens there).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text_injector/platform/platform.h"

namespace murmex::text_injector {

inline constexpr size_t kChunkGraphemes = 100;
inline constexpr size_t kMaxTypedGraphemes = 400;

struct InjectorTimings {
  std::chrono::milliseconds chunk_pause{50};
  std::chrono::milliseconds chord_delay{20};
  // The restore waits this long after the chord, and until the target has
  // fetched the text or fetch_wait has passed.
  std::chrono::milliseconds restore_delay{100};
  std::chrono::milliseconds fetch_wait{1500};
  // Longest wait for the previous paste's restore.
  std::chrono::milliseconds restore_wait{5000};
};

// How an insertion ended, for the one thing a user must hear of: typing that
// stopped because the keyboard focus went to another window.
enum class InsertOutcome { Done, FocusChanged };

class TextInjector {
 public:
  virtual ~TextInjector() = default;
  virtual void insert(std::string_view text) = 0;
  virtual InsertOutcome insert_reporting(std::string_view text) {
    insert(text);
    return InsertOutcome::Done;
  }
};

// Typing and pasting over a keyboard and a clipboard.
class PlatformInjector final : public TextInjector {
 public:
  // `primary` and `chord` are for applications that paste the primary
  // selection; without them every paste is Ctrl+V from `clipboard`.
  // `must_paste` tells texts the focused application cannot take typed.
  PlatformInjector(platform::KeyboardFactory keyboards, std::shared_ptr<platform::Clipboard> clipboard,
                   InjectorTimings timings = {}, std::shared_ptr<platform::Clipboard> primary = nullptr,
                   platform::ChordPicker chord = nullptr, platform::PastePredicate must_paste = nullptr);
  void insert(std::string_view text) override;
  InsertOutcome insert_reporting(std::string_view text) override;
  // The paste path alone; true when the chord was sent.
  bool try_clipboard_paste(const std::string& text);

 private:
  InsertOutcome insert_serialised(std::string_view text);
  platform::KeyboardFactory keyboards_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  InjectorTimings timings_;
  std::shared_ptr<platform::Clipboard> primary_;
  platform::ChordPicker chord_;
  platform::PastePredicate must_paste_;
};

// The X11 keyboard and the GTK clipboard, unless a factory was installed.
std::unique_ptr<TextInjector> create_injector();
// One insertion through a fresh injector.
InsertOutcome insert_text(std::string_view text);
// What the pill says when typing stopped at a focus change.
inline constexpr std::string_view kFocusChangedNotice = "Typing stopped: the window changed";

// Replaces what create_injector builds (tests, benchmarks); null restores
// the default.
using InjectorFactory = std::function<std::unique_ptr<TextInjector>()>;
void set_injector_factory(InjectorFactory factory);

// The text with every run of line breaks (CR, LF) made one space (none
// after a space): what a terminal gets, so no line break acts as Enter, and
// pieces typed one after another keep their words apart.
std::string one_line(std::string_view text);
// Extended grapheme clusters (UAX #29) of a UTF-8 text.
std::vector<std::string_view> split_graphemes(std::string_view text);
// Consecutive groups of at most `per_chunk` clusters.
std::vector<std::string> grapheme_chunks(std::string_view text, size_t per_chunk);

}  // namespace murmex::text_injector
