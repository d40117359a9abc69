/*
 * Learns a word correction by comparing readings of the focused field over time. The observer
 * waits until a reading contains the delivered text, keeps that reading as the baseline, then
 * polls until a changed reading repeats or the time runs out. Readings go through one dedicated
 * thread, and a missing value means the field could not be read. A settled change is judged by
 * should_learn_stable_edit and, if accepted, passed to learn_and_emit, which stores it before any
 * event goes out. Reader, clock and file can be replaced through the options.
 */
#include "correction_learning/edit_observer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pthread.h>

#include <algorithm>

#include "correction_learning/pairs.h"
#include "correction_learning/store.h"
#include "events/emitters.h"
#include "logging/log.h"
#include "utils/paths.h"
#include "utils/runtime.h"
#include "utils/unicode.h"

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong
// deallocation when it inlines these frames: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmex {

namespace asio = boost::asio;
using namespace edit_observer_timing;

namespace {

class SteadyObserverClock : public ObserverClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    // The timer runs on the awaiting coroutine's own executor, so sleeping suspends the coroutine
    // and holds no thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Stays at 255 instead of wrapping to 0, which would restart a count that is compared with a
// limit.
uint8_t saturating_inc(uint8_t v) { return v == 255 ? v : uint8_t(v + 1); }

struct BaselineWait {
  uint32_t read_attempts = 0;
  uint32_t unrelated_reads = 0;
  uint32_t unavailable_reads = 0;
};

// Returns the first reading that contains the delivered text, exactly as read and not normalised.
// The deadline is tested before each reading, so with instant readings there are eight attempts,
// at 0, 250, and so on up to 1750 ms; a slow reading begun in time still counts when it ends late.
asio::awaitable<std::optional<std::string>> wait_for_baseline(const std::string& delivered,
                                                              std::shared_ptr<FocusedTextReader> reader,
                                                              ObserverClock& clock) {
  BaselineWait w;
  auto deadline = clock.now() + kBaselineWindow;
  while (clock.now() < deadline) {
    ++w.read_attempts;
    auto snapshot = co_await read_focused_editable_text_async(reader);
    if (!snapshot) {
      ++w.unavailable_reads;
    } else if (snapshot_contains_delivery(*snapshot, delivered)) {
      log::info("correction_learning_observer_baseline_captured",
                {{"read_attempts", w.read_attempts}, {"snapshot_chars", unicode::char_count(*snapshot)}});
      co_return snapshot;
    } else {
      ++w.unrelated_reads;
    }
    co_await clock.sleep(kBaselineRetry);
  }
  log::info("correction_learning_observer_skipped-baseline_unavailable",
            {{"read_attempts", w.read_attempts},
             {"unrelated_reads", w.unrelated_reads},
             {"unavailable_reads", w.unavailable_reads}});
  co_return std::nullopt;
}

}  // namespace

// The clock has no state, so one instance serves all observers.
std::shared_ptr<ObserverClock> steady_observer_clock() {
  static auto clock = std::make_shared<SteadyObserverClock>();
  return clock;
}

CorrectionLearnedEvent CorrectionLearnedEvent::from_mapping(const CorrectionMapping& mapping) {
  return {mapping.wrong, mapping.corrected, mapping.frequency};
}

nlohmann::ordered_json CorrectionLearnedEvent::to_json() const {
  nlohmann::ordered_json j;
  j["wrong"] = wrong;
  j["corrected"] = corrected;
  j["frequency"] = frequency;
  return j;
}

// ---- Text tests ---------------------------------------------------------------

std::string normalize_for_containment(std::string_view text) {
  std::u32string chars = unicode::decode(text);
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : chars) {
    if (unicode::is_whitespace(c)) {
      // A space is noted here but written only before the next visible character. Leading blanks
      // are dropped because nothing has been written yet, and trailing ones because nothing
      // follows: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return unicode::encode(out);
}

bool snapshot_contains_delivery(std::string_view snapshot, std::string_view delivered) {
  std::string d = normalize_for_containment(delivered);
  // An empty string is found in any text, so blank delivered text has to be refused before the
  // search.
  if (d.empty()) return false;
  std::string s = normalize_for_containment(snapshot);
  return s == d || s.find(d) != std::string::npos;
}

// Both texts are compared with whitespace normalised, so a change of spacing alone is no edit, and
// neither is a cleared field. The edit must also yield a correction pair and leave enough of the
// text in place.
bool should_learn_stable_edit(std::string_view baseline, std::string_view current) {
  std::string a = normalize_for_containment(baseline);
  std::string b = normalize_for_containment(current);
  if (a == b || a.empty() || b.empty()) return false;
  if (!extract_correction_pair(a, b)) return false;
  std::u32string x = unicode::decode(a), y = unicode::decode(b);
  size_t shorter = std::min(x.size(), y.size());
  size_t p = 0;
  while (p < shorter && x[p] == y[p]) ++p;
  // The suffix may use only what the prefix left over, so no character counts twice: for "aa" and
  // "aaa" the prefix takes 2 and the suffix 0.
  size_t rest = std::min(x.size() - p, y.size() - p);
  size_t s = 0;
  while (s < rest && x[x.size() - 1 - s] == y[y.size() - 1 - s]) ++s;
  size_t m = shorter;
  // More than five shared characters at the ends are enough; shorter texts need half of the
  // shorter one. "teh cat" and "the cat" share 1 + 4 = 5 characters, and 10 >= 7 passes, while
  // "hello" and "world" share none and fail.
  return p + s > 5 || 2 * (p + s) >= m;
}

// ---- Learning -----------------------------------------------------------------

EditObserverOutcome learn_and_emit(const std::filesystem::path& corrections_file, std::string_view baseline,
                                   std::string_view current, std::string_view reason) {
  CorrectionStore store(corrections_file);
  // The result has two layers: an error means the store failed, and an empty value means it
  // declined the edit. Neither case announces anything.
  auto learned = store.learn_from_edit(baseline, current);
  if (!learned) {
    log::warn("correction_learning_record_failed", {{"reason", reason}, {"error", learned.error()}});
    return EditObserverOutcome::RecordFailed;
  }
  if (!*learned) {
    log::info("correction_learning_mapping_not_recorded", {{"reason", reason}});
    return EditObserverOutcome::NotRecorded;
  }
  const CorrectionMapping& m = **learned;
  events::emit_correction_learned(CorrectionLearnedEvent::from_mapping(m).to_json());
  events::emit_pill_tooltip("Correction saved: " + m.wrong + " -> " + m.corrected, kTooltipMs, std::nullopt);
  // The record carries the lengths of the two words, not the words themselves.
  log::info("correction_learning_mapping_recorded", {{"reason", reason},
                                                     {"frequency", m.frequency},
                                                     {"wrong_chars", unicode::char_count(m.wrong)},
                                                     {"corrected_chars", unicode::char_count(m.corrected)}});
  return EditObserverOutcome::Learned;
}

// ---- Observer -----------------------------------------------------------------

namespace {
// Readings run on one thread of their own, in turn: a poll's bus calls stay
// on it instead of waking the blocking pool's threads one after another.
asio::thread_pool& reader_thread() {
  static auto* pool = [] {
    auto* p = new asio::thread_pool(1);  // never destroyed: a reading may run during exit
    // The name is set for the calling thread, so this must run on the pool's thread; as the first
    // job posted, it runs before any reading.
    asio::post(*p, [] { pthread_setname_np(pthread_self(), "a11y-reader"); });
    return p;
  }();
  return *pool;
}
}  // namespace

asio::awaitable<std::optional<std::string>> read_focused_editable_text_async(std::shared_ptr<FocusedTextReader> reader) {
  auto job = [reader]() -> asio::awaitable<std::optional<std::string>> { co_return reader->read_focused_editable_text(); };
  std::optional<std::string> text;
  try {
    // The blocking read happens on the reader thread while this coroutine is suspended. An
    // exception from it ends up as an empty value, so the observer counts it like any unreadable
    // field.
    text = co_await asio::co_spawn(reader_thread(), std::move(job), asio::use_awaitable);
  } catch (...) {
    text.reset();
  }
  co_return text;
}

asio::awaitable<EditObserverOutcome> observe_post_delivery_edit_inner(std::string text, EditObserverOptions options) {
  // Tested here as well as in observe_post_delivery_edit, because callers may await this coroutine
  // directly.
  if (unicode::trim(text).empty()) co_return EditObserverOutcome::NotArmed;
  auto reader = options.reader ? options.reader : atspi_focused_text_reader();
  auto clock = options.clock ? options.clock : steady_observer_clock();
  auto file = options.corrections_file ? *options.corrections_file : AppPaths::correction_learning_file();

  log::info("correction_learning_observer_armed", {{"delivered_chars", unicode::char_count(text)}});
  co_await clock->sleep(kArmDelay);

  auto baseline_read = co_await wait_for_baseline(text, reader, *clock);
  if (!baseline_read) co_return EditObserverOutcome::BaselineUnavailable;
  const std::string baseline = std::move(*baseline_read);

  log::info("correction_learning_observer_started", {{"baseline_chars", unicode::char_count(baseline)}});
  // The polling window starts once the baseline is found, so the arming delay and the baseline
  // search do not use it up.
  const auto deadline = clock->now() + kPollingWindow;
  std::optional<std::string> last;
  uint8_t stable = 0;
  uint8_t unreadable = 0;

  while (true) {
    // Tested before the sleep, so the last reading can come one poll interval, plus its own
    // duration, after the deadline.
    if (clock->now() >= deadline) {
      log::info("correction_learning_observer_stopped-timeout");
      co_return EditObserverOutcome::TimedOut;
    }
    co_await clock->sleep(kPollInterval);
    auto snapshot = co_await read_focused_editable_text_async(reader);
    if (!snapshot) {
      unreadable = saturating_inc(unreadable);
      // One or two failures in a row are tolerated and leave the candidate edit and its count as
      // they were, so an edit can settle across a short gap. The third ends the observer.
      if (unreadable < kUnreadableLimit) continue;
      log::info("correction_learning_observer_stopped-focused_text_unavailable");
      co_return EditObserverOutcome::FocusedTextUnavailable;
    }
    unreadable = 0;
    // An edit that was undone is forgotten; the next change has to settle from the start.
    if (*snapshot == baseline) {
      last.reset();
      stable = 0;
      continue;
    }
    if (last && *snapshot == *last) {
      stable = saturating_inc(stable);
      // The first sight of a change counts as 1 and its repeat as 2, which meets the limit. A
      // change first seen at 1.5 s and unchanged at the next poll is therefore judged at about 3
      // s. The observer ends after that judgement, whichever way it goes.
      if (stable < kStableReadings) continue;
      if (should_learn_stable_edit(baseline, *snapshot))
        co_return learn_and_emit(file, baseline, *snapshot, "stable_edit");
      log::info("correction_learning_observer_stopped-non_direct_edit",
                {{"baseline_chars", unicode::char_count(baseline)}, {"current_chars", unicode::char_count(*snapshot)}});
      co_return EditObserverOutcome::NonDirectEdit;
    }
    last = std::move(snapshot);
    stable = 1;
  }
}

bool observe_post_delivery_edit(std::string text, EditObserverOptions options) {
  if (unicode::trim(text).empty()) return false;
  // Text and options move into the coroutine's by-value parameters, so the detached task owns them
  // after the caller returns. The handler reports only exceptions, since the endings are logged
  // where they happen.
  asio::co_spawn(rt::io(), observe_post_delivery_edit_inner(std::move(text), std::move(options)),
                 [](std::exception_ptr e, EditObserverOutcome) {
                   if (e) log::warn("correction_learning_observer_failed");
                 });
  return true;
}

}  // namespace murmex
