/*
 * Chooses between simulated typing and a clipboard paste for each text and leaves the clipboard to
 * be restored later on another thread. insert_text builds an injector, whose insert_reporting
 * takes the process-wide gate before insert_serialised picks the route. Typing that fails hands
 * its untyped remainder to try_clipboard_paste, except after a focus change. That method must
 * save, write, press the chord and schedule the restore in this order, and its restore callback
 * reopens the gate for the next insertion. The gate is shared by all injectors because insert_text
 * makes a new one per call.
 */
#include "text_injector/injector.h"

#include <unicode/utext.h>
#include <unicode/ubrk.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/log.h"

namespace murmex::text_injector {

namespace {

// One insertion at a time; a paste holds the next one back until the user's
// clipboard is back.
struct Gate {
  // Held for a whole insertion, pauses included. The flag below has its own mutex so that the
  // restore callback can clear it while an insertion still holds this one.
  std::mutex serial;
  std::mutex mutex;
  std::condition_variable cv;
  bool restore_pending = false;
};

Gate& gate() {
  // Never destroyed, so a restore callback that runs late during exit still finds a live mutex.
  static auto* g = new Gate();
  return *g;
}

std::mutex g_factory_mutex;
InjectorFactory& factory_slot() {
  static auto* f = new InjectorFactory();
  return *f;
}

std::string_view restore_event(platform::RestoreOutcome outcome) {
  switch (outcome) {
    case platform::RestoreOutcome::Restored: return "clipboard_restored";
    case platform::RestoreOutcome::Cleared: return "clipboard_cleared";
    case platform::RestoreOutcome::Skipped: return "clipboard_restore_skipped-owner_changed";
    case platform::RestoreOutcome::Failed: return "clipboard_restore_failed";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about a new enumerator.
  return "clipboard_restore_failed";
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "a\r\n\nb" becomes "a b": the CR adds the space and both line feeds find it there. Spaces
    // already in the text are kept, so "a\n b" gets two.
    if (c != '\n' && c != '\r')
      out += c;
    else if (out.empty() || out.back() != ' ')
      out += ' ';
  }
  return out;
}

// The views point into the caller's buffer, which must outlive them.
std::vector<std::string_view> split_graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
  if (U_FAILURE(status)) {
    if (it) ubrk_close(it);
    if (ut) utext_close(ut);
    // Without ICU's rules every byte sequence stays in one piece.
    out.push_back(text);
    return out;
  }
  // UTF-8 UText indices are byte offsets.
  int32_t start = ubrk_first(it);
  // Each boundary ends one cluster and starts the next. For "e", a two-byte combining accent and
  // "x", the boundaries 0, 3 and 4 give views of three bytes and one byte.
  for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it))
    out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  ubrk_close(it);
  utext_close(ut);
  return out;
}

std::vector<std::string> grapheme_chunks(std::string_view text, size_t per_chunk) {
  std::vector<std::string> chunks;
  auto clusters = split_graphemes(text);
  // per_chunk must be at least 1, or i would never advance. 250 clusters at 100 per chunk give
  // 100, 100 and 50.
  for (size_t i = 0; i < clusters.size(); i += per_chunk) {
    std::string chunk;
    for (size_t j = i; j < std::min(clusters.size(), i + per_chunk); ++j) chunk += clusters[j];
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

PlatformInjector::PlatformInjector(platform::KeyboardFactory keyboards, std::shared_ptr<platform::Clipboard> clipboard,
                                   InjectorTimings timings, std::shared_ptr<platform::Clipboard> primary,
                                   platform::ChordPicker chord, platform::PastePredicate must_paste)
    : keyboards_(std::move(keyboards)),
      clipboard_(std::move(clipboard)),
      timings_(timings),
      primary_(std::move(primary)),
      chord_(std::move(chord)),
      must_paste_(std::move(must_paste)) {}

void PlatformInjector::insert(std::string_view text) { insert_reporting(text); }

InsertOutcome PlatformInjector::insert_reporting(std::string_view text) {
  Gate& g = gate();
  std::lock_guard serial(g.serial);
  {
    std::unique_lock lock(g.mutex);
    // The wait releases only the inner mutex, which the restore callback needs to clear the flag;
    // other insertions stay queued on serial.
    if (!g.cv.wait_for(lock, timings_.restore_wait, [&] { return !g.restore_pending; })) {
      log::warn("text_injection_restore_wait_timeout", {{"wait_ms", timings_.restore_wait.count()}});
      // Gives up on that restore, so later insertions don't wait the full limit for it again.
      g.restore_pending = false;
    }
  }
  return insert_serialised(text);
}

InsertOutcome PlatformInjector::insert_serialised(std::string_view text) {
  // A shell in a terminal takes a line break, typed or pasted (without
  // bracketed paste), as Enter: dictated text must not run commands.
  std::string flat;
  // Joining comes before the counting and the newline test, so a multi-line text for a terminal
  // can still be typed if it is short enough.
  if (text.find_first_of("\r\n") != std::string_view::npos && chord_ &&
      chord_() == platform::PasteChord::ShiftInsert) {
    flat = one_line(text);
    // flat is declared outside this block because text is a view of it from here on.
    text = flat;
    log::info("text_injection_line_breaks_joined-terminal");
  }
  const auto clusters = split_graphemes(text);
  const size_t count = clusters.size();
  const bool has_newline = text.find('\n') != std::string_view::npos;
  log::info("text_injection_started", {{"text_len", text.size()}, {"grapheme_count", count}, {"has_newline", has_newline}});

  // The result goes to the log only: callers return Done even when the paste failed.
  auto paste = [&](const std::string& what) {
    bool success = try_clipboard_paste(what);
    log::info("text_injection_completed-clipboard", {{"success", success}});
  };

  if (has_newline) {
    log::info("text_injection_clipboard_mode-multiline");
    paste(std::string(text));
    return InsertOutcome::Done;
  }
  // 400 clusters are still typed, 401 are pasted.
  if (count > kMaxTypedGraphemes) {
    log::info("text_injection_clipboard_mode-long_text", {{"grapheme_count", count}});
    paste(std::string(text));
    return InsertOutcome::Done;
  }
  if (must_paste_ && must_paste_(text)) {
    log::info("text_injection_clipboard_mode-application");
    paste(std::string(text));
    return InsertOutcome::Done;
  }

  // What is left to insert when typing stops: the whole text, or the chunks
  // not typed yet (the ones already typed stay in the target).
  std::string rest(text);
  auto keyboard = keyboards_ ? keyboards_() : std::unexpected(std::string("no keyboard available"));
  bool typed = false;
  bool focus_moved = false;
  if (!keyboard) {
    log::warn("keyboard_creation_failed", {{"error", keyboard.error()}});
  } else if (count <= kChunkGraphemes) {
    if (auto r = (*keyboard)->type_text(text); r) {
      log::info("text_injection_keyboard_succeeded-single_chunk");
      typed = true;
    } else {
      focus_moved = r.error() == platform::kFocusChanged;
      log::warn("text_injection_keyboard_failed", {{"error", r.error()}});
    }
  } else {
    auto chunks = grapheme_chunks(text, kChunkGraphemes);
    (*keyboard)->expect_text(text);
    log::info("text_injection_chunking_started", {{"chunk_count", chunks.size()}});
    typed = true;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (auto r = (*keyboard)->type_text(chunks[i]); !r) {
        log::warn("text_injection_chunk_failed", {{"chunk_index", i + 1}, {"error", r.error()}});
        focus_moved = r.error() == platform::kFocusChanged;
        rest.clear();
        // The failed chunk goes in whole. With 250 clusters and a failure at i = 1, rest holds
        // chunks 1 and 2, the last 150 clusters.
        for (size_t j = i; j < chunks.size(); ++j) rest += chunks[j];
        typed = false;
        break;
      }
      log::info("text_injection_chunk_injected",
                {{"chunk_index", i + 1}, {"chunk_graphemes", std::min(kChunkGraphemes, count - i * kChunkGraphemes)}});
      if (i + 1 < chunks.size()) std::this_thread::sleep_for(timings_.chunk_pause);
    }
    if (typed) log::info("text_injection_keyboard_succeeded-chunked");
  }
  if (keyboard) keyboard->reset();
  if (typed) {
    log::info("text_injection_completed-keyboard");
    return InsertOutcome::Done;
  }
  if (focus_moved) {
    // The rest would land in whatever window has the focus now.
    log::info("text_injection_stopped-focus_changed", {{"rest_len", rest.size()}});
    return InsertOutcome::FocusChanged;
  }
  log::info("text_injection_fallback-clipboard", {{"paste_len", rest.size()}});
  paste(rest);
  return InsertOutcome::Done;
}

bool PlatformInjector::try_clipboard_paste(const std::string& text) {
  std::optional<platform::SavedClipboard> saved;
  platform::PasteChord chord = chord_ ? chord_() : platform::PasteChord::CtrlV;
  // Without a primary selection the chord changes too, so the key pressed matches the selection
  // written below.
  if (chord == platform::PasteChord::ShiftInsert && !primary_) chord = platform::PasteChord::CtrlV;
  const auto& selection = platform::selection_for(chord) == platform::Selection::Primary ? primary_ : clipboard_;
  if (!selection) {
    log::warn("clipboard_write_failed", {{"error", "no clipboard available"}});
    return false;
  }
  // Contents of which nothing could be read cannot come back, but they are
  // not replaced by an empty clipboard either: the pasted text stays.
  bool unsaved = false;
  // Success has two forms: contents to put back, or an empty optional for a clipboard that held
  // nothing, which the restore then clears. Only an error sets unsaved.
  if (auto s = selection->save(); s) {
    saved = std::move(*s);
    if (saved && saved->unread > 0)
      log::warn("clipboard_save_partial", {{"saved", saved->targets.size()}, {"unread", saved->unread}});
  } else {
    unsaved = true;
    log::warn("clipboard_save_failed", {{"error", s.error()}});
  }
  if (auto w = selection->write_text(text); !w) {
    log::warn("clipboard_write_failed", {{"error", w.error()}});
    return false;
  }
  log::info("clipboard_written", {{"text_len", text.size()}, {"chord", platform::chord_name(chord)}});

  bool success = false;
  // A missing keyboard or failed chord does not return early, because the text has already
  // replaced the user's clipboard and the restore below must still be scheduled.
  auto keyboard = keyboards_ ? keyboards_() : std::unexpected(std::string("no keyboard available"));
  if (!keyboard) {
    log::warn("keyboard_creation_failed", {{"error", keyboard.error()}});
  } else {
    std::this_thread::sleep_for(timings_.chord_delay);
    std::string error;
    if (auto r = (*keyboard)->press_paste_modifier(chord); !r) {
      error = "cmd_press_failed: " + r.error();
    } else {
      // The first error is the one reported; a release failure is kept only when the click
      // succeeded.
      if (auto c = (*keyboard)->click_paste_key(chord); !c) error = "v_click_failed: " + c.error();
      // Released even after a failed click, so no modifier stays held down.
      if (auto u = (*keyboard)->release_paste_modifier(chord); !u && error.empty())
        error = "cmd_release_failed: " + u.error();
    }
    if (error.empty()) {
      log::info("keyboard_cmdv_succeeded");
      success = true;
    } else {
      log::warn("keyboard_cmdv_failed", {{"error", error}});
    }
    keyboard->reset();
  }

  // Leaves before restore_pending is set, since no callback would come to clear it.
  if (unsaved) {
    log::info("clipboard_restore_skipped-unsaved");
    return success;
  }
  Gate& g = gate();
  {
    // Set before scheduling, since the callback may run at once, and unlocked again first: when
    // queueing fails, the GTK clipboard calls back on this thread, which would deadlock on a held
    // mutex.
    std::lock_guard lock(g.mutex);
    g.restore_pending = true;
  }
  // Read now because saved is moved away in the next call.
  const bool had_contents = saved.has_value();
  selection->schedule_restore(std::move(saved), timings_.restore_delay, timings_.fetch_wait,
                               [had_contents](platform::RestoreOutcome outcome) {
                                 log::info(restore_event(outcome), {{"had_contents", had_contents}});
                                 Gate& g = gate();
                                 std::lock_guard lock(g.mutex);
                                 g.restore_pending = false;
                                 g.cv.notify_all();
                               });
  return success;
}

std::unique_ptr<TextInjector> create_injector() {
  {
    std::lock_guard lock(g_factory_mutex);
    // The factory runs with the lock held, so it must not call create_injector or
    // set_injector_factory itself.
    if (factory_slot()) return factory_slot()();
  }
  return std::make_unique<PlatformInjector>(platform::create_x11_keyboard, platform::gtk_clipboard(), InjectorTimings{},
                                            platform::gtk_clipboard(platform::Selection::Primary),
                                            platform::focused_paste_chord, platform::focused_app_must_paste);
}

InsertOutcome insert_text(std::string_view text) {
  auto injector = create_injector();
  // An installed factory may return null; nothing is inserted then and the outcome is still Done.
  return injector ? injector->insert_reporting(text) : InsertOutcome::Done;
}

void set_injector_factory(InjectorFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  factory_slot() = std::move(factory);
}

}  // namespace murmex::text_injector
