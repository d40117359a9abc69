/*
 * Checks the totals, streaks, daily counts and engine averages that the history store derives from
 * its rows, along with the text counting and calendar helpers beneath them. The fixed cases seed
 * rows by moving the fixture's clock before each insert, then set it to a chosen present and
 * compare the store's figures with ones worked out by hand. Where calendar days matter, a time
 * zone is set first and held until the queries are done, because wall times are converted through
 * the process-wide setting. The last test generates thousands of rows per zone and compares the
 * store with a plain recomputation in C++.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "history/history_fixture.h"
#include "history/local_date.h"

namespace murmex {
namespace {
using test::HistoryFixture;

// US Eastern rules as a POSIX TZ string (no zoneinfo files needed):
// 2024-03-10 02:00 → 03:00 and 2024-11-03 02:00 → 01:00.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Sets the process's time zone for one scope. It changes the environment for the whole process, so
// it has to be declared before the first wall time is converted and must outlive the queries that
// depend on it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied into a string, because the pointer from getenv may no longer be valid
    // once setenv has replaced the variable.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ value; not every conversion function is required to do
    // so by itself.
    tzset();
  }
  ~ScopedTz() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it; an empty TZ
  // value is a different setting.
  std::optional<std::string> saved_;
};

// Local wall time → ms since the epoch (the standard-time reading when a
// wall time is ambiguous is never used below).
int64_t local_ms(int y, int mo, int d, int h, int mi = 0) {
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so November 2024 is stored as 124 and 10.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // Lets mktime work out whether daylight saving applies on that date. A fixed 0 would shift
  // summer times by an hour.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the result depends on the zone in force: noon on
  // 2024-11-05 in kEastern is 17:00 UTC.
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// The defaults describe a successful local dictation of one word without durations, so a case only
// needs to name what it is about.
struct Row {
  int64_t at = 0;
  std::string final_text = "word";
  std::optional<int64_t> audio_ms{};
  std::optional<int64_t> stt_ms{};
  bool polish = false;
  bool cloud = false;
  std::string engine = "whisper";
  std::string status = "success";
};

// Inserts the rows through the store, which dates each one by the fixture's clock. Afterwards the
// clock stands at now, the moment the statistics treat as the present. It returns void because the
// ASSERT macros need that, and a failed insert ends only this helper, not the test that called it.
void seed(HistoryFixture& f, HistoryStore& store, const std::vector<Row>& rows, int64_t now) {
  for (const auto& r : rows) {
    *f.now = r.at;
    ASSERT_TRUE(store.insert({.final_text = r.final_text,
                              .stt_engine = r.engine,
                              .audio_duration_ms = r.audio_ms,
                              .stt_duration_ms = r.stt_ms,
                              .polish_applied = r.polish,
                              .is_cloud = r.cloud,
                              .status = r.status}));
  }
  *f.now = now;
}

// A unit is a run of letters or digits, or a single ideograph; punctuation and spaces only
// separate. Characters are counted as code points, not bytes.
TEST(OutputUnits, WordsAndIdeographs) {
  struct Case {
    const char* text;
    uint64_t units;
    uint64_t chars;
  };
  // In "你好world" the two ideographs count one each and end without a space before the word, giving
  // 3. Kana and Hangul runs count as one word each. The stray byte is a literal of its own, since
  // "\xffabc" would read the letters as further hex digits.
  std::vector<Case> cases = {
      {"", 0, 0},
      {"don't", 2, 5},
      {"e-mail", 2, 6},
      {"3.5", 2, 3},
      {"Hello, world!", 2, 13},
      {"naïve café", 2, 10},
      {"ひらがなカタカナ", 1, 8},
      {"안녕하세요", 1, 5},
      {"你好 world", 3, 8},
      {"你好world", 3, 7},
      {"１２３", 1, 3},
      {"😀 ok", 1, 4},
      {"𠀀𠀁", 2, 2},  // ideographs beyond the BMP
      {"\xff" "abc", 1, 4},  // a stray byte counts as one character
      {"a\u00a0b\u3000c", 3, 5},  // Unicode spaces separate words
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approximate_output_units(c.text), c.units) << c.text;
    EXPECT_EQ(count_scalar_values(c.text), c.chars) << c.text;
  }
}

TEST(DashboardStats, TotalsAndAverages) {
  ScopedTz tz(kEastern);
  HistoryFixture f;
  auto store = f.open();
  const int64_t now = local_ms(2024, 11, 5, 12);
  // With no rows the sums are 0 but the averages are null, as there is nothing to divide by.
  auto empty = store->get_dashboard_stats().value();
  EXPECT_EQ(to_json(empty).dump(),
            R"({"total_count":0,"today_count":0,"total_chars":0,"total_output_units":0,"total_audio_ms":0,)"
            R"("avg_stt_ms":null,"avg_audio_ms":null,"avg_output_units":null,"local_count":0,"cloud_count":0,)"
            R"("polish_count":0,"active_days":0,"current_streak_days":0,"longest_streak_days":0,)"
            R"("last_7_days_count":0,"last_7_days_audio_ms":0,"last_7_days_output_units":0})");

  seed(f, *store,
       {
           {.at = local_ms(2024, 11, 5, 9), .final_text = "你好 world", .audio_ms = 1000, .stt_ms = 1, .polish = true},
           {.at = local_ms(2024, 11, 5, 10), .final_text = "don't stop", .audio_ms = 2001, .stt_ms = 2, .cloud = true},
           {.at = local_ms(2024, 10, 1, 10), .final_text = "old", .audio_ms = 500},
           {.at = local_ms(2024, 11, 4, 10), .final_text = "", .status = "error"},
       },
       now);
  auto s = store->get_dashboard_stats().value();
  EXPECT_EQ(s.total_count, 4);
  EXPECT_EQ(s.today_count, 2);
  // Counted in code points: "你好 world" has 2 + 1 + 5, "don't stop" has 10 and "old" has 3. The
  // failed row has no text and adds nothing.
  EXPECT_EQ(s.total_chars, 8 + 10 + 3);
  // "don't stop" gives three units, since the apostrophe splits the first word in two.
  EXPECT_EQ(s.total_output_units, 3 + 3 + 1);
  EXPECT_EQ(s.total_audio_ms, 3501);
  EXPECT_EQ(s.avg_stt_ms, 1);  // (1 + 2) / 2, truncated
  // 3501 / 3, because the row without an audio length is left out of the divisor and not counted
  // as 0.
  EXPECT_EQ(s.avg_audio_ms, 1167);
  ASSERT_TRUE(s.avg_output_units);
  // Here the divisor is all four rows, so the failed one with no text lowers the average.
  EXPECT_DOUBLE_EQ(*s.avg_output_units, 7.0 / 4.0);
  EXPECT_EQ(s.local_count, 3);
  EXPECT_EQ(s.cloud_count, 1);
  EXPECT_EQ(s.polish_count, 1);
  // Two rows from today and one from yesterday. The failed row counts, and the one from 1 October
  // is too old.
  EXPECT_EQ(s.last_7_days_count, 3);
  EXPECT_EQ(s.last_7_days_audio_ms, 3001);
  EXPECT_EQ(s.last_7_days_output_units, 6);
}

// Days are local calendar dates, not blocks of 24 hours. A streak is current if its last day is
// today or yesterday, so a user who has not dictated yet today keeps it.
TEST(DashboardStats, DaysAndStreaksFollowLocalCalendarDays) {
  ScopedTz tz(kEastern);
  // Today is 2024-11-05; clocks went back on 2024-11-03 (a 25-hour day).
  const int64_t now = local_ms(2024, 11, 5, 12);
  struct Case {
    const char* name;
    std::vector<int64_t> at;
    // Expected figures in the order the cases list them. The week is today and the six days before
    // it, here 30 October to 5 November.
    int64_t today, active, current, longest, last7;
  };
  // In the clock change case the entries of 2 and 3 November are 25 hours apart although both were
  // made at 23:30. They must still fall on neighbouring days and keep the streak at 3.
  std::vector<Case> cases = {
      {"one entry today", {local_ms(2024, 11, 5, 0, 5)}, 1, 1, 1, 1, 1},
      {"three days up to yesterday, across the clock change",
       {local_ms(2024, 11, 2, 23, 30), local_ms(2024, 11, 3, 23, 30), local_ms(2024, 11, 4, 0, 10)},
       0, 3, 3, 3, 3},
      {"ending the day before yesterday",
       {local_ms(2024, 11, 1, 9), local_ms(2024, 11, 2, 9), local_ms(2024, 11, 3, 9)},
       0, 3, 0, 3, 3},
      {"days 1, 2, 3, 5, 6",
       {local_ms(2024, 10, 1, 9), local_ms(2024, 10, 2, 9), local_ms(2024, 10, 3, 9), local_ms(2024, 10, 5, 9),
        local_ms(2024, 10, 6, 9)},
       0, 5, 0, 3, 0},
      {"late evening and early morning are two days",
       {local_ms(2024, 11, 4, 23, 59), local_ms(2024, 11, 5, 0, 1)},
       1, 2, 2, 2, 2},
      {"six days ago counts in the week, seven does not",
       {local_ms(2024, 10, 30, 0, 1), local_ms(2024, 10, 29, 23, 59)},
       0, 2, 0, 2, 1},
  };
  for (const auto& c : cases) {
    // Each case needs its own database, since rows left from the case before would change every
    // figure.
    HistoryFixture f;
    auto store = f.open();
    std::vector<Row> rows;
    for (int64_t at : c.at) rows.push_back({.at = at});
    seed(f, *store, rows, now);
    auto s = store->get_dashboard_stats().value();
    EXPECT_EQ(s.today_count, c.today) << c.name;
    EXPECT_EQ(s.active_days, c.active) << c.name;
    EXPECT_EQ(s.current_streak_days, c.current) << c.name;
    EXPECT_EQ(s.longest_streak_days, c.longest) << c.name;
    EXPECT_EQ(s.last_7_days_count, c.last7) << c.name;
  }
}

// The range starts at the local midnight of its first day, and days without entries still get a
// row of zeros.
TEST(DailyUsage, OneRowPerCalendarDayAcrossClockChanges) {
  ScopedTz tz(kEastern);
  struct Case {
    const char* name;
    int64_t now;
    uint32_t days;
    std::vector<Row> rows;
    std::vector<std::string> expected;  // "date count audio units"
  };
  // Both clock changes would expose a start found by stepping back 24 hours at a time from today's
  // midnight. In autumn it would land at 01:00 on 2 November and lose the 00:30 entry; in spring
  // it would land at 23:00 on 8 March and let in the 23:30 entry.
  std::vector<Case> cases = {
      {"fall back: the first day starts at its own midnight",
       local_ms(2024, 11, 5, 12),
       4,
       {{.at = local_ms(2024, 11, 1, 23, 30)},
        {.at = local_ms(2024, 11, 2, 0, 30), .final_text = "two words", .audio_ms = 700},
        {.at = local_ms(2024, 11, 3, 8), .audio_ms = 100},
        {.at = local_ms(2024, 11, 3, 23, 50), .final_text = "你好"},
        {.at = local_ms(2024, 11, 5, 9)},
        {.at = local_ms(2024, 11, 6, 9)}},  // after today: dropped
       {"2024-11-02 1 700 2", "2024-11-03 2 100 3", "2024-11-04 0 0 0", "2024-11-05 1 0 1"}},
      {"spring forward",
       local_ms(2024, 3, 12, 12),
       4,
       {{.at = local_ms(2024, 3, 8, 23, 30)},
        {.at = local_ms(2024, 3, 9, 0, 10)},
        {.at = local_ms(2024, 3, 10, 3, 30)},
        {.at = local_ms(2024, 3, 11, 23, 59)}},
       {"2024-03-09 1 0 1", "2024-03-10 1 0 1", "2024-03-11 1 0 1", "2024-03-12 0 0 0"}},
      {"one day is today only", local_ms(2024, 11, 5, 0, 30), 1,
       {{.at = local_ms(2024, 11, 4, 23, 59)}, {.at = local_ms(2024, 11, 5, 0, 1)}}, {"2024-11-05 1 0 1"}},
      {"zero days", local_ms(2024, 11, 5, 12), 0, {{.at = local_ms(2024, 11, 5, 9)}}, {}},
      {"month and year boundaries", local_ms(2025, 1, 1, 12), 3, {{.at = local_ms(2024, 12, 30, 12)}},
       {"2024-12-30 1 0 1", "2024-12-31 0 0 0", "2025-01-01 0 0 0"}},
  };
  for (const auto& c : cases) {
    HistoryFixture f;
    auto store = f.open();
    seed(f, *store, c.rows, c.now);
    auto rows = store->get_daily_usage(c.days);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error();
    std::vector<std::string> got;
    // Flattening each row to text lets one comparison cover the order, the dates and the figures,
    // and prints both lists on a mismatch.
    for (const auto& r : *rows)
      got.push_back(r.date + " " + std::to_string(r.count) + " " + std::to_string(r.audio_ms) + " " +
                    std::to_string(r.output_units));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(DailyUsage, ThirtyDaysOfAnEmptyHistoryEndWithToday) {
  ScopedTz tz(kEastern);
  HistoryFixture f;
  auto store = f.open();
  *f.now = local_ms(2024, 3, 20, 8);
  // Thirty days include today, so the first is 29 days back: 20 days reach 29 February and 9 more
  // reach the 20th.
  auto rows = store->get_daily_usage(30).value();
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows.front().date, "2024-02-20");  // a leap year
  EXPECT_EQ(rows.back().date, "2024-03-20");
  for (const auto& r : rows) EXPECT_EQ(r.count + r.audio_ms + r.output_units, 0);
  EXPECT_EQ(to_json(rows.back()).dump(), R"({"date":"2024-03-20","count":0,"audio_ms":0,"output_units":0})");

  // An absurd day count is refused with an error, and no attempt is made to build billions of
  // rows.
  auto absurd = store->get_daily_usage(UINT32_MAX);
  ASSERT_FALSE(absurd);
  EXPECT_EQ(absurd.error(), "days out of range: 4294967295");
}

TEST(EngineUsage, SortedByCountThenName) {
  HistoryFixture f;
  auto store = f.open();
  std::vector<Row> rows;
  // Times of 10, 11 and 12 average 11. The count ties with whisper at three, so the name decides
  // between them.
  for (int i = 0; i < 3; ++i) rows.push_back({.at = 1000 + i, .stt_ms = 10 + i, .engine = "sensevoice"});
  for (int i = 0; i < 3; ++i) rows.push_back({.at = 2000 + i, .engine = "whisper"});
  // Only the first two of the five rows carry a time, 1 and 2. Their average is 3 / 2, cut to 1;
  // the three without a time count as uses but not in the average.
  for (int i = 0; i < 5; ++i) rows.push_back({.at = 3000 + i, .stt_ms = i < 2 ? std::optional<int64_t>(i + 1) : std::nullopt, .engine = "ane"});
  seed(f, *store, rows, 10'000);
  auto usage = store->get_engine_usage().value();
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (const auto& u : usage) got.push_back(to_json(u));
  EXPECT_EQ(got.dump(), R"([{"engine":"ane","count":5,"avg_stt_ms":1},)"
                        R"({"engine":"sensevoice","count":3,"avg_stt_ms":11},)"
                        R"({"engine":"whisper","count":3,"avg_stt_ms":null}])");
}

TEST(LocalDate, DayNumbersRoundTrip) {
  // Day 0 is 1970-01-01, so the list covers dates before and after it, where division of negative
  // numbers is easy to get wrong. 11016 is 2000-02-29, the leap day of a century year.
  for (int64_t n : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 19782LL, 2932896LL}) {
    auto d = history::date_from_day_number(n);
    EXPECT_EQ(history::day_number(d), n);
  }
  EXPECT_EQ(history::format_date(history::date_from_day_number(19782)), "2024-02-29");
}

}  // namespace
}  // namespace murmex

namespace murmex {
namespace {

// The statistics computed row by row in C++, as the store did before it
// aggregated in SQL: the figures must not move.
struct Reference {
  DashboardStats stats;
  std::vector<DailyUsage> daily;
  std::vector<EngineUsage> engines;
};

// Reads the table over its own connection and works out the three results in memory. Dates follow
// the time zone in force, so it must run under the same ScopedTz as the store's queries. Rows have
// to be committed first to be seen here.
Reference reference_stats(const std::filesystem::path& db_path, int64_t now, uint32_t days) {
  struct Entry {
    int64_t at;
    std::string text;
    std::optional<int64_t> audio, stt;
    bool polish, cloud;
    std::string engine;
  };
  std::vector<Entry> entries;
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT created_at, final_text, audio_duration_ms, stt_duration_ms, polish_applied, is_cloud, "
                     "stt_engine FROM transcription_history ORDER BY created_at",
                     -1, &st, nullptr);
  // sqlite3_column_int64 returns 0 for NULL, so the type is checked first; otherwise a missing
  // duration would count as a measured 0.
  auto opt = [&](int c) {
    return sqlite3_column_type(st, c) == SQLITE_NULL ? std::nullopt
                                                     : std::optional<int64_t>(sqlite3_column_int64(st, c));
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The texts are copied because SQLite's pointers are only good until the next step. The byte
    // length is passed along, so the copy does not depend on finding a terminator.
    entries.push_back({sqlite3_column_int64(st, 0),
                       std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                   static_cast<size_t>(sqlite3_column_bytes(st, 1))),
                       opt(2), opt(3), sqlite3_column_int64(st, 4) != 0, sqlite3_column_int64(st, 5) != 0,
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 6))});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);

  auto local_day = [](int64_t ms) { return history::day_number(history::local_date_from_timestamp(ms)); };
  const int64_t today = local_day(now);
  Reference r;
  DashboardStats& s = r.stats;
  // Ordered and free of duplicates, which the streak loop below needs: it looks at each active day
  // once, in ascending order.
  std::set<int64_t> active;
  std::map<int64_t, DailyUsage> daily;
  struct Group {
    int64_t count = 0, stt_sum = 0, stt_n = 0;
  };
  // Sorted by name in byte order, which the stable sort at the end keeps among engines with equal
  // counts.
  std::map<std::string, Group> groups;
  int64_t audio_n = 0, stt_sum = 0, stt_n = 0;
  for (const auto& e : entries) {
    int64_t day = local_day(e.at);
    auto units = static_cast<int64_t>(approximate_output_units(e.text));
    ++s.total_count;
    if (day == today) ++s.today_count;
    // Today and the six days before it. There is no upper bound, and none is needed here because
    // the generated rows do not lie after now.
    if (day >= today - 6) {
      ++s.last_7_days_count;
      s.last_7_days_output_units += units;
      if (e.audio) s.last_7_days_audio_ms += *e.audio;
    }
    if (e.audio) {
      s.total_audio_ms += *e.audio;
      ++audio_n;
    }
    if (e.stt) {
      stt_sum += *e.stt;
      ++stt_n;
    }
    ++(e.cloud ? s.cloud_count : s.local_count);
    if (e.polish) ++s.polish_count;
    s.total_output_units += units;
    s.total_chars += static_cast<int64_t>(count_scalar_values(e.text));
    active.insert(day);
    auto& d = daily[day];
    ++d.count;
    // A missing audio length adds nothing to the day's sum, but the row still counts as an entry.
    d.audio_ms += e.audio.value_or(0);
    d.output_units += units;
    auto& g = groups[e.engine];
    ++g.count;
    if (e.stt) {
      g.stt_sum += *e.stt;
      ++g.stt_n;
    }
  }
  s.active_days = static_cast<int64_t>(active.size());
  int64_t run = 0, prev = 0;
  for (int64_t day : active) {
    // The run grows while days follow each other and restarts at 1 after a gap: days 1, 2, 3, 5, 6
    // give runs of 1, 2, 3, 1, 2, so the longest is 3.
    run = (run > 0 && day == prev + 1) ? run + 1 : 1;
    s.longest_streak_days = std::max(s.longest_streak_days, run);
    prev = day;
  }
  // Counts back from the last active day until a day is missing. If that last day is before
  // yesterday the streak has ended and stays 0.
  if (!active.empty() && *active.rbegin() >= today - 1)
    for (int64_t day = *active.rbegin(); active.contains(day); --day) ++s.current_streak_days;
  // Integer division cuts off the fraction, and the average stays null when no row had a value.
  if (stt_n > 0) s.avg_stt_ms = stt_sum / stt_n;
  if (audio_n > 0) s.avg_audio_ms = s.total_audio_ms / audio_n;
  if (s.total_count > 0) s.avg_output_units = static_cast<double>(s.total_output_units) / static_cast<double>(s.total_count);
  // Both ends are included, so 1 gives today only and 0 gives no rows.
  for (int64_t day = today - days + 1; day <= today; ++day) {
    // A day without entries gets a row of zeros, and the date is filled in here because the map
    // entries do not carry one.
    DailyUsage row = daily.contains(day) ? daily[day] : DailyUsage{};
    row.date = history::format_date(history::date_from_day_number(day));
    r.daily.push_back(row);
  }
  for (const auto& [engine, g] : groups) {
    EngineUsage u{engine, g.count, std::nullopt};
    if (g.stt_n > 0) u.avg_stt_ms = g.stt_sum / g.stt_n;
    r.engines.push_back(u);
  }
  // Has to be stable: only the counts are compared, and the name order from the map must survive
  // between equal ones.
  std::stable_sort(r.engines.begin(), r.engines.end(),
                   [](const EngineUsage& a, const EngineUsage& b) { return a.count > b.count; });
  return r;
}

// Turns a result list into one JSON string, so that field order, nulls and row order are all part
// of the comparison.
template <typename T>
std::string dump_all(const std::vector<T>& v) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& x : v) a.push_back(to_json(x));
  return a.dump();
}

TEST(DashboardStats, SqlAggregatesMatchRowByRowOnAGeneratedHistory) {
  // Zones with DST both ways, half-hour and 45-minute offsets, an offset in
  // seconds (as old local mean times have) and UTC.
  const char* zones[] = {kEastern, "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30", "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "<+001932>-0:19:32", "UTC0"};
  // Mixes scripts, an empty text, a no-break space, an emoji and an accent written as a separate
  // combining character, so word splitting and code point counts are both put to the test.
  const char* texts[] = {"So I think we should ship it on Friday.", "我们明天下午三点开会", "naïve café, 3.5 e-mail", "",
                         "😀 ok\u00a0go", "e\u0301t\u00e9", "안녕하세요 world"};
  // The capital in "Zeta" sorts before the lower-case names in byte order, so a case-insensitive
  // order in SQL would show up when counts tie.
  const char* engines[] = {"sensevoice", "whisper", "cloud-x", "ane", "Zeta"};
  for (const char* zone : zones) {
    ScopedTz tz(zone);
    HistoryFixture f;
    auto store = f.open();
    // Writes past the store, so each row can be given its own creation time without moving the
    // clock.
    test::RawDb raw(f.db_path);
    // One transaction for all 3000 inserts, which spares a commit per row.
    raw.exec("BEGIN");
    uint64_t x = 88172645463325252ull;  // xorshift: the same history every run
    // Each call changes x and returns it. The start value must not be 0, as shifting and xoring 0
    // gives 0 for ever.
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    const int64_t now = local_ms(2024, 11, 5, 12);
    for (int i = 0; i < 3000; ++i) {
      // Two years back, minutes apart near midnights and clock changes as well.
      int64_t at = now - static_cast<int64_t>(next() % (730ull * 86'400'000ull));
      // The question mark is only a marker for the text, not a bound parameter: exec runs plain
      // SQL, so the literal is spliced in below.
      std::string sql = "INSERT INTO transcription_history (id, created_at, raw_text, final_text, stt_engine, "
                        "audio_duration_ms, stt_duration_ms, polish_applied, is_cloud) VALUES ('r" +
                        std::to_string(i) + "', " + std::to_string(at) + ", '', ?, '" + engines[next() % 5] + "', " +
                        (next() % 4 ? std::to_string(next() % 90'000) : "NULL") + ", " +
                        (next() % 3 ? std::to_string(next() % 3'000) : "NULL") + ", " + std::to_string(next() % 2) +
                        ", " + std::to_string(next() % 3 == 0) + ")";
      std::string text = texts[next() % 7];
      // Finds the marker because nothing before it, neither the id nor the time, can hold a
      // question mark.
      auto q = sql.find('?');
      // Writes the text as a hex literal cast to TEXT, which keeps quotes and non-ASCII bytes out
      // of the SQL string.
      raw.exec(sql.substr(0, q) + "CAST(X'" + [&] {
        std::string hex;
        // Unsigned, so that bytes from 0x80 up give an index from 0 to 15 after the shift: 0xE4
        // becomes E and 4.
        for (unsigned char c : text) {
          const char* digits = "0123456789ABCDEF";
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        return hex;
      }() + "' AS TEXT)" + sql.substr(q + 1));
    }
    // Must come before the comparison, because the store and the reference read over other
    // connections and do not see uncommitted rows.
    raw.exec("COMMIT");
    *f.now = now;
    // 400 days is shorter than the two years of generated rows, so the daily query also has to
    // leave out older ones.
    auto expected = reference_stats(f.db_path, now, 400);
    EXPECT_EQ(to_json(store->get_dashboard_stats().value()).dump(), to_json(expected.stats).dump()) << zone;
    EXPECT_EQ(dump_all(store->get_daily_usage(400).value()), dump_all(expected.daily)) << zone;
    EXPECT_EQ(dump_all(store->get_engine_usage().value()), dump_all(expected.engines)) << zone;
  }
}

}  // namespace
}  // namespace murmex
