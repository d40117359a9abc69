// The injector's routing, chunking, fallbacks and serialisation over a
// scripted keyboard and an in-memory clipboard.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "framework/application.h"
#include "logging/log.h"
#include "text_injector/injector.h"

namespace murmex::text_injector {
namespace {

using namespace std::chrono_literals;

// What a test and its keyboards share. The test sets the fail fields before it inserts, and reads
// the recorded calls afterwards. It outlives the single keyboard, so the record remains when the
// injector has dropped the keyboard it made.
struct Script {
  std::mutex mutex;
  std::vector<std::string> typed;  // one entry per type_text call
  std::vector<std::string> chord;  // "press", "click", "release"
  int keyboards_made = 0;
  bool fail_create = false;
  // 0 means no failure, because the first call already counts as 1. The count belongs to one
  // keyboard, so a new keyboard starts again.
  int fail_type_at = 0;            // 1-based type_text call that fails
  std::string fail_error = "keymap gone";
  bool fail_click = false;
};

class ScriptedKeyboard final : public platform::Keyboard {
 public:
  explicit ScriptedKeyboard(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<void, std::string> type_text(std::string_view text) override {
    std::lock_guard lock(s_->mutex);
    // Only the call with this number fails, and it records nothing. With fail_type_at = 3, typed
    // holds the two chunks that went through.
    if (++calls_ == s_->fail_type_at) return std::unexpected(s_->fail_error);
    s_->typed.emplace_back(text);
    return {};
  }
  std::expected<void, std::string> press_paste_modifier(platform::PasteChord) override { return step("press"); }
  std::expected<void, std::string> click_paste_key(platform::PasteChord) override {
    // The failed click is left out of the record, so a test sees "press" followed directly by
    // "release".
    if (s_->fail_click) return std::unexpected(std::string("no keycode"));
    return step("click");
  }
  std::expected<void, std::string> release_paste_modifier(platform::PasteChord) override { return step("release"); }

 private:
  std::expected<void, std::string> step(const char* what) {
    std::lock_guard lock(s_->mutex);
    s_->chord.push_back(what);
    return {};
  }
  std::shared_ptr<Script> s_;
  int calls_ = 0;
};

// One text slot that behaves like a clipboard: save reads it, write replaces
// it, the restore (on a thread of its own, after the delay) puts back what
// its save found.
class MemoryClipboard final : public platform::Clipboard {
 public:
  explicit MemoryClipboard(std::string initial) : content_(std::move(initial)) {}
  std::expected<std::optional<platform::SavedClipboard>, std::string> save() override {
    std::lock_guard lock(mutex_);
    log_.push_back("save:" + content_);
    // An empty clipboard is a success with nothing saved, not an error. The restore then clears
    // the slot.
    if (content_.empty()) return std::nullopt;
    platform::SavedClipboard s;
    // The text goes into the first target because the restore reads targets[0].
    s.targets.push_back({"UTF8_STRING", "UTF8_STRING", 8, std::vector<uint8_t>(content_.begin(), content_.end())});
    return s;
  }
  std::expected<void, std::string> write_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    log_.push_back("write:" + text);
    content_ = text;
    return {};
  }
  void schedule_restore(std::optional<platform::SavedClipboard> saved, std::chrono::milliseconds delay,
                        std::chrono::milliseconds, std::function<void(platform::RestoreOutcome)> done) override {
    std::thread([this, saved = std::move(saved), delay, done = std::move(done)] {
      // Sleeps without the lock, so another paste can reach save() and write_text() during the
      // delay. Holding it here would hide a missing wait in the injector.
      std::this_thread::sleep_for(delay);
      {
        // The lock ends before done() is called, so a callback that uses this clipboard does not
        // deadlock.
        std::lock_guard lock(mutex_);
        content_ = saved ? std::string(saved->targets[0].data.begin(), saved->targets[0].data.end()) : "";
        log_.push_back("restore:" + content_);
      }
      done(saved ? platform::RestoreOutcome::Restored : platform::RestoreOutcome::Cleared);
    }).detach();
  }
  std::string content() {
    std::lock_guard lock(mutex_);
    return content_;
  }
  // Returns a copy, so a test can walk through it while a restore thread adds an entry.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::string content_;
  std::vector<std::string> log_;
};

// Cuts the waits to milliseconds for the tests. Timings not set here keep their defaults.
InjectorTimings fast() {
  InjectorTimings t;
  t.chunk_pause = 1ms;
  t.chord_delay = 1ms;
  t.restore_delay = 20ms;
  return t;
}

// One scripted keyboard record and one clipboard for a test case, with the injector built on top
// of them.
struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>("user's own");
  // Each call builds a new injector over the same script and clipboard. Replace either of them
  // before calling, since the injector keeps the pointers it was given.
  PlatformInjector injector(InjectorTimings t = fast(), platform::PastePredicate must_paste = nullptr,
                            platform::ChordPicker chord = nullptr) {
    // The factory holds the script itself, not the Rig, so it stays valid on its own.
    auto s = script;
    return PlatformInjector(
        [s]() -> std::expected<std::unique_ptr<platform::Keyboard>, std::string> {
          {
            std::lock_guard lock(s->mutex);
            ++s->keyboards_made;
            if (s->fail_create) return std::unexpected(std::string("display gone"));
          }
          return std::make_unique<ScriptedKeyboard>(s);
        },
        clipboard, t, nullptr, std::move(chord), std::move(must_paste));
  }
  // Waits until the last paste's restore has run.
  void settle() {
    // Returns at once if nothing was pasted, since the content never changed. Otherwise it polls
    // for 400 rounds of 5 ms, about 2 s, and then gives up silently, leaving the failure to the
    // checks that follow. It knows only the default content, so a test with another clipboard
    // needs its own wait.
    for (int i = 0; i < 400 && clipboard->content() != "user's own"; ++i) std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> writes() {
    // The 6 below is the length of "write:", so the entries are the bare pasted texts in order.
    std::vector<std::string> out;
    for (auto& e : clipboard->log())
      if (e.starts_with("write:")) out.push_back(e.substr(6));
    return out;
  }
};

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Graphemes, ClustersAndChunks) {
  // e + combining acute, a thumbs-up with a skin tone, a family joined by ZWJ.
  const std::string text = "e\u0301\U0001F44D\U0001F3FD\U0001F468\u200D\U0001F469\u200D\U0001F467x";
  EXPECT_EQ(split_graphemes(text).size(), 4u);
  // The limit counts clusters, not bytes or code points. Four clusters with a limit of 3 give
  // chunks of 3 and 1, so "x" is alone in the second, and the chunks joined together are the whole
  // text again.
  auto chunks = grapheme_chunks(text, 3);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0] + chunks[1], text);
  EXPECT_EQ(chunks[1], "x");
  EXPECT_TRUE(split_graphemes("").empty());
}

TEST(Injector, RoutesByLengthAndLineFeed) {
  struct Case {
    std::string name;
    std::string text;
    // {0} and {} differ: the first is one typing call with empty text, the second is no typing
    // call at all.
    std::vector<size_t> typed_clusters;  // per typing call; empty: pasted
  };
  const std::string thumbs = "\U0001F44D\U0001F3FD";
  // Up to 400 clusters are typed in chunks of 100, and 401 or any line feed goes through the
  // clipboard. The thumbs row has 100 clusters but 800 bytes, so a limit counted in bytes would
  // fail there.
  const std::vector<Case> cases = {
      {"100 typed at once", repeat("a", 100), {100}},
      {"101 in two chunks", repeat("a", 101), {100, 1}},
      {"400 in four chunks", repeat("b", 400), {100, 100, 100, 100}},
      {"401 pasted", repeat("c", 401), {}},
      {"a lone line feed is pasted", "\n", {}},
      {"carriage returns are typed", "one\rtwo", {7}},
      {"100 multi-byte clusters at once", repeat(thumbs, 100), {100}},
      {"empty text types nothing", "", {0}},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The injector is a temporary that is gone after this line, so the clipboard must be restored
    // even though its injector has ended.
    rig.injector().insert(c.text);
    rig.settle();
    std::vector<size_t> typed;
    std::string joined;
    for (auto& t : rig.script->typed) {
      typed.push_back(split_graphemes(t).size());
      joined += t;
    }
    EXPECT_EQ(typed, c.typed_clusters) << c.name;
    if (c.typed_clusters.empty()) {
      EXPECT_EQ(rig.writes(), std::vector<std::string>{c.text}) << c.name;
      // A paste is exactly one chord: modifier down, key, modifier up.
      EXPECT_EQ(rig.script->chord, (std::vector<std::string>{"press", "click", "release"})) << c.name;
    } else {
      EXPECT_EQ(joined, c.text) << c.name;
      EXPECT_TRUE(rig.writes().empty()) << c.name;
    }
    EXPECT_EQ(rig.clipboard->content(), "user's own") << c.name;
  }
}

// A shell takes a line break as Enter: a terminal gets none, every run of
// them becomes one space. Other applications keep their lines.
TEST(Injector, TerminalsGetNoLineBreak) {
  using platform::PasteChord;
  struct Case {
    PasteChord chord;
    std::string text;
    std::string typed;   // empty: pasted whole
  };
  // In the second row the leading break gives one space, the double break after "a" gives one, and
  // the space before the last break merges with it, hence " a b c". Without breaks the text no
  // longer has to be pasted and is typed. The other two chords paste it with its lines intact.
  const Case cases[] = {
      {PasteChord::ShiftInsert, "hello\ntouch marker\n", "hello touch marker "},
      {PasteChord::ShiftInsert, "\r\na\r\n\r\nb \rc", " a b c"},
      {PasteChord::ShiftInsertClipboard, "hello\ntouch marker\n", ""},
      {PasteChord::CtrlV, "hello\ntouch marker\n", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.injector(fast(), nullptr, [&] { return c.chord; }).insert(c.text);
    rig.settle();
    std::string typed;
    for (auto& t : rig.script->typed) typed += t;
    EXPECT_EQ(typed, c.typed) << c.text;
    EXPECT_EQ(rig.writes(), c.typed.empty() ? std::vector<std::string>{c.text} : std::vector<std::string>{}) << c.text;
  }
}

TEST(Injector, FailedChunkPastesOnlyWhatWasNotTyped) {
  Rig rig;
  // The 350 characters make chunks of 100, 100, 100 and 50. The third fails, so the a's and b's
  // are typed and one paste carries the remaining 150. Pasting the whole text would repeat what is
  // already there.
  rig.script->fail_type_at = 3;
  const std::string text = repeat("a", 100) + repeat("b", 100) + repeat("c", 100) + repeat("d", 50);
  log::ScopedCapture cap;
  rig.injector().insert(text);
  rig.settle();
  ASSERT_EQ(rig.script->typed.size(), 2u);
  EXPECT_EQ(rig.writes(), std::vector<std::string>{repeat("c", 100) + repeat("d", 50)});
  ASSERT_TRUE(cap.find("text_injection_chunk_failed"));
  EXPECT_TRUE(cap.contains("text_injection_fallback-clipboard"));
  EXPECT_EQ(rig.clipboard->content(), "user's own");
}

TEST(Injector, FocusChangeStopsWithoutPastingTheRest) {
  Rig rig;
  rig.script->fail_type_at = 2;
  // This particular error text marks a change of focus. Any other error, such as the default one,
  // leads to the clipboard fallback.
  rig.script->fail_error = std::string(platform::kFocusChanged);
  const std::string text = repeat("a", 100) + repeat("b", 100) + repeat("c", 50);
  // The caller is told through the outcome, since the 150 characters left over are neither typed
  // nor pasted.
  EXPECT_EQ(rig.injector().insert_reporting(text), InsertOutcome::FocusChanged);
  rig.settle();
  EXPECT_EQ(rig.script->typed, std::vector<std::string>{repeat("a", 100)});
  EXPECT_TRUE(rig.writes().empty()) << "the rest went to the window that has the focus now";
}

TEST(Injector, TextTheApplicationCannotTakeTypedIsPasted) {
  Rig rig;
  // UTF-8 for the thumbs-up starts with the byte F0, so the predicate picks the emoji text and not
  // "plain". Both are short enough to be typed, which leaves the predicate as the only reason for
  // the paste.
  auto injector = rig.injector(fast(), [](std::string_view text) { return text.find("\xF0") != text.npos; });
  EXPECT_EQ(injector.insert_reporting("ok \U0001F44D"), InsertOutcome::Done);
  injector.insert("plain");
  rig.settle();
  EXPECT_EQ(rig.writes(), std::vector<std::string>{"ok \U0001F44D"});
  EXPECT_EQ(rig.script->typed, std::vector<std::string>{"plain"});
}

TEST(Injector, TypingFailuresFallBackToTheWholeText) {
  for (bool fail_create : {true, false}) {
    Rig rig;
    // fail_create stays set, so any keyboard requested for the paste chord fails too. The test
    // therefore checks the clipboard write and not the chord.
    rig.script->fail_create = fail_create;
    // 0 in the first round leaves the failed creation as the only fault. In the second round the
    // very first typing call fails.
    rig.script->fail_type_at = fail_create ? 0 : 1;
    rig.injector().insert("short text");
    rig.settle();
    EXPECT_TRUE(rig.script->typed.empty());
    EXPECT_EQ(rig.writes(), std::vector<std::string>{"short text"}) << fail_create;
  }
}

TEST(Injector, FailedChordStillReleasesTheModifierAndRestores) {
  Rig rig;
  rig.script->fail_click = true;
  log::ScopedCapture cap;
  EXPECT_FALSE(rig.injector().try_clipboard_paste("two\nlines"));
  rig.settle();
  // A modifier left down would change whatever the user types next, so the release must follow
  // even a failed click.
  EXPECT_EQ(rig.script->chord, (std::vector<std::string>{"press", "release"}));
  auto* failed = cap.find("keyboard_cmdv_failed");
  ASSERT_TRUE(failed);
  // The value names the failed step and then passes on the keyboard's own error.
  EXPECT_EQ(failed->fields.at(0).value, "v_click_failed: no keycode");
  EXPECT_EQ(rig.clipboard->content(), "user's own");
}

TEST(Injector, EmptyClipboardIsEmptyAgainAfterThePaste) {
  Rig rig;
  // Must come before injector(), which hands over the current pointer.
  rig.clipboard = std::make_shared<MemoryClipboard>("");
  log::ScopedCapture cap;
  rig.injector().insert("a\nb");
  // settle() waits for "user's own", which never appears here, so the log record shows that the
  // restore is over.
  for (int i = 0; i < 400 && !cap.contains("clipboard_cleared"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cap.contains("clipboard_cleared"));
  EXPECT_EQ(rig.clipboard->content(), "");
}

// A second paste right after a first one must find the user's clipboard, not
// the first paste's text.
TEST(Injector, BackToBackPastesKeepTheUsersClipboard) {
  Rig rig;
  auto t = fast();
  // Much longer than the 10 ms head start of the first paste, so the second one begins while
  // "first\npaste" is still in the clipboard.
  t.restore_delay = 150ms;
  auto first = std::async(std::launch::async, [&] { rig.injector(t).insert("first\npaste"); });
  auto second = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(10ms);
    // This is a different injector object from the one in the first thread, so the waiting has to
    // work across injectors and not just within one.
    rig.injector(t).insert("second\npaste");
  });
  first.get();
  second.get();
  rig.settle();
  for (auto& e : rig.clipboard->log()) {
    if (e.starts_with("save:")) {
      // A second paste that did not wait would log "save:first\npaste" here and later restore that
      // text over the user's own.
      EXPECT_EQ(e, "save:user's own");
    }
  }
  EXPECT_EQ(rig.writes().size(), 2u);
  EXPECT_EQ(rig.clipboard->content(), "user's own");
}

TEST(Injector, LogsLengthsNeverTheText) {
  Rig rig;
  rig.script->fail_type_at = 1;  // typing and the fallback paste both log
  const std::string secret = "my secret words";
  log::ScopedCapture cap;
  rig.injector().insert(secret);
  rig.settle();
  auto* started = cap.find("text_injection_started");
  ASSERT_TRUE(started);
  // The text is plain ASCII, so its 15 bytes are also 15 characters.
  EXPECT_EQ(started->fields.at(0).value, std::to_string(secret.size()));
  // Looks through the fields of each captured record, so a new log field that carries the text
  // fails here as well.
  for (const auto& r : cap.records())
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos) << r.message;
}

// Without a GTK application (the headless harness) the paste gives up at
// once instead of waiting for a main loop that never runs.
TEST(InjectorHeadless, PasteFailsCleanlyWithoutAnApplication) {
  // The test needs a process without an application. It is skipped where another test has already
  // started one.
  if (fw::Application::current()) GTEST_SKIP() << "an application exists in this process";
  PlatformInjector injector(
      []() -> std::expected<std::unique_ptr<platform::Keyboard>, std::string> {
        return std::unexpected(std::string("no display"));
      },
      platform::gtk_clipboard());
  log::ScopedCapture cap;
  auto start = std::chrono::steady_clock::now();
  // The line feed forces the clipboard route, so the failing keyboard factory is not what is
  // tested.
  injector.insert("two\nlines");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto* failed = cap.find("clipboard_write_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fields.at(0).value, "no GTK application is running");
  auto* done = cap.find("text_injection_completed-clipboard");
  ASSERT_TRUE(done);
  // The first field reports whether the paste succeeded.
  EXPECT_EQ(done->fields.at(0).value, "false");
  // The next insertion is not held back by a restore that never comes.
  start = std::chrono::steady_clock::now();
  injector.insert("again\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace murmex::text_injector
