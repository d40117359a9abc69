// The edit observer's decisions over scripted field readings, with a clock
// that moves only when the observer sleeps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "correction_learning/edit_observer.h"
#include "correction_learning/store.h"
#include "events/sink.h"
#include "logging/log.h"
#include "support/temp_dir.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

using Json = nlohmann::ordered_json;

// sleep() adds the requested time to t and returns without suspending, so a run that spans many
// polling intervals takes almost no real time. The mutex is there because the observer runs on the
// rt::io() executor while the test thread waits for it.
struct StepClock : ObserverClock {
  std::mutex m;
  std::chrono::steady_clock::time_point t{};
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(m);
    return t;
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(m);
      t += d;
    }
    co_return;
  }
};

// Hands out the scripted readings in order, then repeats the last one.
struct ScriptedReader : FocusedTextReader {
  // Must hold at least one reading: with an empty script, size() - 1 wraps around and index 0 is
  // out of range.
  std::vector<std::optional<std::string>> script;
  std::mutex m;
  // Counts calls, not distinct readings, so it keeps growing while the last entry is being
  // repeated.
  size_t reads = 0;
  bool throws = false;
  std::optional<std::string> read_focused_editable_text() override {
    std::lock_guard lock(m);
    // The old count is the index, capped at the last entry: a script of three gives indices 0, 1,
    // 2, 2 and so on. The count goes up before the throw below, so a crashing read is counted too.
    size_t i = std::min(reads++, script.size() - 1);
    if (throws) throw std::runtime_error("reader crashed");
    return script[i];
  }
};

// Keeps each event's name and a copy of its payload in order of arrival, and reports success to
// the emitter every time.
struct RecordingSink : events::EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
  std::expected<void, std::string> emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(name), payload);
    return {};
  }
};

struct Run {
  EditObserverOutcome outcome;
  size_t reads;
};

// Runs one observation to its end and returns the outcome together with the number of field reads
// it took. The number shows when the observer decided, which the outcome alone would hide.
Run run_observer(const std::string& delivered, std::vector<std::optional<std::string>> script,
                 const std::filesystem::path& file, bool throws = false) {
  auto reader = std::make_shared<ScriptedReader>();
  reader->script = std::move(script);
  reader->throws = throws;
  EditObserverOptions opts{reader, std::make_shared<StepClock>(), file};
  // The coroutine runs on the shared runtime and get() blocks the test thread until it finishes,
  // rethrowing an exception that escaped it. That makes it fine to look at reader->reads
  // afterwards without its lock.
  auto outcome = boost::asio::co_spawn(rt::io(), observe_post_delivery_edit_inner(delivered, opts),
                                       boost::asio::use_future)
                     .get();
  return {outcome, reader->reads};
}

// The baseline holds this text inside a longer one, and the edited version differs from the
// baseline in a single word, teh to the. The tests below build their scripts from these three
// strings.
const std::string kDelivered = "I saw teh cat";
const std::string kBaseline = "Notes\nToday I saw teh cat.";
const std::string kEdited = "Notes\nToday I saw the cat.";
const std::optional<std::string> kNone;

TEST(EditObserver, DecisionsOverScriptedReadings) {
  using O = EditObserverOutcome;
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> script;
    O outcome;
    // The exact number of reads, so a decision that comes one poll too early or too late fails
    // even when the outcome is right.
    size_t reads;
  };
  // An edit counts once two readings in a row agree. In the undo case the edit at read 2 is
  // dropped by the baseline at read 3, so reads 4 and 5 settle it. Unreadable readings stop the
  // run at the third in a row: 1 baseline, 1 edit and 3 failures make 5. A baseline that is not
  // edited takes 1 read plus 30 polls, and the search for a baseline gives up after 8.
  const Case cases[] = {
      {"settled edit", {kBaseline, kEdited, kEdited}, O::Learned, 3},
      {"baseline after unrelated and unreadable", {kNone, "other field", kBaseline, kEdited, kEdited}, O::Learned, 5},
      {"undo resets the stability count", {kBaseline, kEdited, kBaseline, kEdited, kEdited}, O::Learned, 5},
      {"an edit in progress is not decided",
       {kBaseline, "Notes\nToday I saw th cat.", kEdited, kEdited},
       O::Learned,
       4},
      {"two unreadable readings are tolerated", {kBaseline, kNone, kNone, kEdited, kEdited}, O::Learned, 5},
      {"three unreadable readings stop", {kBaseline, kEdited, kNone, kNone, kNone}, O::FocusedTextUnavailable, 5},
      {"never edited", {kBaseline}, O::TimedOut, 1 + 30},
      {"rewrite", {kBaseline, "Completely different words", "Completely different words"}, O::NonDirectEdit, 3},
      {"another field has the focus", {"some other field"}, O::BaselineUnavailable, 8},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so a correction learned in one case is not in the next one's
    // store.
    test::TempDir dir;
    auto run = run_observer(kDelivered, c.script, dir / "corrections.json");
    EXPECT_EQ(run.outcome, c.outcome) << c.name;
    EXPECT_EQ(run.reads, c.reads) << c.name;
  }
}

TEST(EditObserver, LearnedEditIsStoredAndAnnounced) {
  test::TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  // The sink is global state. It is taken out again right after the run and before the first
  // ASSERT, because a failing ASSERT leaves the test at once and would keep this sink installed
  // for later tests.
  events::set_sink(sink);
  log::ScopedCapture cap;
  auto run = run_observer(kDelivered, {kBaseline, kEdited, kEdited}, dir / "corrections.json");
  events::set_sink(nullptr);
  ASSERT_EQ(run.outcome, EditObserverOutcome::Learned);

  CorrectionStore store(dir / "corrections.json");
  auto file = store.load_or_empty(0);
  ASSERT_TRUE(file.has_value());
  // An ASSERT rather than an EXPECT, since the lines below index element 0.
  ASSERT_EQ(file->corrections.size(), 1u);
  EXPECT_EQ(file->corrections[0].wrong, "teh");
  EXPECT_EQ(file->corrections[0].corrected, "the");

  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].first, "correction-learned");
  // ordered_json keeps insertion order, so comparing the dumped text pins the order of the keys as
  // well as their values.
  EXPECT_EQ(sink->events[0].second.dump(), R"({"wrong":"teh","corrected":"the","frequency":1})");
  EXPECT_EQ(sink->events[1].first, "pill-tooltip");
  EXPECT_EQ(sink->events[1].second.dump(),
            R"({"message":"Correction saved: teh -> the","duration_ms":3200,"task_id":null})");

  const auto* rec = cap.find("correction_learning_mapping_recorded");
  ASSERT_NE(rec, nullptr);
  const auto* armed = cap.find("correction_learning_observer_armed");
  ASSERT_NE(armed, nullptr);
  EXPECT_EQ(armed->fields.at(0).value, "13");
  for (const auto& r : cap.records())
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("teh"), std::string::npos) << "no dictated text in logs";

  // The same edit again counts up.
  auto again = run_observer(kDelivered, {kBaseline, kEdited, kEdited}, dir / "corrections.json");
  ASSERT_EQ(again.outcome, EditObserverOutcome::Learned);
  // The second run used the same file, so the entry goes from 1 to 2 instead of being added twice.
  // The store object was made before that run, so this also needs load_or_empty to return the
  // present contents.
  EXPECT_EQ(store.load_or_empty(0)->corrections[0].frequency, 2u);
}

TEST(EditObserver, BaselineWaitCountsItsReadings) {
  test::TempDir dir;
  log::ScopedCapture cap;
  // The single empty reading is repeated for each attempt, so the 8 attempts all fall under
  // unavailable and none under unrelated.
  auto run = run_observer(kDelivered, {kNone}, dir / "c.json");
  EXPECT_EQ(run.outcome, EditObserverOutcome::BaselineUnavailable);
  const auto* skipped = cap.find("correction_learning_observer_skipped-baseline_unavailable");
  ASSERT_NE(skipped, nullptr);
  // Looked up by name, so the order of the log fields does not matter. A field that is absent
  // reads as an empty string and fails the comparison.
  std::map<std::string, std::string> f;
  for (const auto& x : skipped->fields) f[x.name] = x.value;
  EXPECT_EQ(f["read_attempts"], "8");
  EXPECT_EQ(f["unavailable_reads"], "8");
  EXPECT_EQ(f["unrelated_reads"], "0");

  // A reader that crashes counts as unreadable, and the observer carries on to its end.
  auto crashed = run_observer(kDelivered, {kBaseline}, dir / "c.json", /*throws=*/true);
  // The script holds a good baseline, but the reader throws before handing it out. The outcome and
  // the 8 attempts therefore match those of a field that cannot be read.
  EXPECT_EQ(crashed.outcome, EditObserverOutcome::BaselineUnavailable);
  EXPECT_EQ(crashed.reads, 8u);
}

TEST(EditObserver, BlankDeliveryArmsNothing) {
  auto reader = std::make_shared<ScriptedReader>();
  reader->script = {kBaseline};
  log::ScopedCapture cap;
  // Text of nothing but whitespace is turned down by the outer function, which returns false, and
  // by the coroutine below, which returns NotArmed. In both cases the reader stays untouched and
  // nothing is logged.
  EXPECT_FALSE(observe_post_delivery_edit(" \n\t ", {reader, std::make_shared<StepClock>(), std::nullopt}));
  auto outcome = boost::asio::co_spawn(rt::io(), observe_post_delivery_edit_inner("\n  \n", {reader}),
                                       boost::asio::use_future)
                     .get();
  EXPECT_EQ(outcome, EditObserverOutcome::NotArmed);
  EXPECT_EQ(reader->reads, 0u);
  EXPECT_TRUE(cap.records().empty());
}

TEST(EditObserver, StoreFailureIsLoggedAndNothingIsEmitted) {
  test::TempDir dir;
  // A regular file stands where the store's parent folder would have to be, so the correction
  // cannot be saved although the edit itself is one that gets learned.
  test::write_file(dir / "blocker", "not a directory");
  auto sink = std::make_shared<RecordingSink>();
  events::set_sink(sink);
  log::ScopedCapture cap;
  auto run = run_observer(kDelivered, {kBaseline, kEdited, kEdited}, dir / "blocker" / "corrections.json");
  events::set_sink(nullptr);
  EXPECT_EQ(run.outcome, EditObserverOutcome::RecordFailed);
  EXPECT_TRUE(cap.contains("correction_learning_record_failed"));
  // The announcement depends on a successful save: the user is not told of a correction that was
  // not stored.
  EXPECT_TRUE(sink->events.empty());
}

TEST(EditObserverText, ContainmentAndDirectEdits) {
  // Both sides are compared after runs of whitespace are reduced to one space and the ends are
  // trimmed, so tabs, line breaks and repeated spaces do not hide the delivered text.
  EXPECT_TRUE(snapshot_contains_delivery("Notes\n  I saw\tteh   cat today", "I saw teh cat"));
  EXPECT_TRUE(snapshot_contains_delivery("I saw teh cat", " I saw teh cat\n"));
  EXPECT_FALSE(snapshot_contains_delivery("I saw teh", "I saw teh cat"));
  // U+3000 counts as whitespace, which leaves this delivery empty. An empty delivery is contained
  // in nothing, although an empty string is formally a substring of any text.
  EXPECT_FALSE(snapshot_contains_delivery("anything", " \u3000\n"));
  EXPECT_EQ(normalize_for_containment("  a \u00a0 b\n\nc  "), "a b c");

  struct Case {
    const char* baseline;
    const char* current;
    bool learn;
  };
  // Learning needs a changed word and enough unchanged text beside it. In "teh cat" to "the cat"
  // one word of two stays, which is enough; with "teh" alone nothing stays.
  const Case cases[] = {
      {"Today I saw teh cat.", "Today I saw the cat.", true},
      {"Today I saw teh cat.", "Today  I saw teh cat. ", false},  // same after normalising
      {"Today I saw teh cat.", "", false},
      {"I like the Kubernetes clusters", "Completely different words", false},
      // A word pair exists, but too little of the text around it stayed put.
      {"teh", "the", false},
      {"teh cat", "the cat", true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_learn_stable_edit(c.baseline, c.current), c.learn) << c.current;
}

}  // namespace
}  // namespace murmex
