#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "history/history_fixture.h"
#include "history/local_date.h"

namespace murmex {
namespace {
using test::HistoryFixture;

// US Eastern rules as a POSIX TZ string (no zoneinfo files needed):
// 2024-03-10 02:00 → 03:00 and 2024-11-03 02:00 → 01:00.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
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
  std::optional<std::string> saved_;
};

// Local wall time → ms since the epoch (the standard-time reading when a
// wall time is ambiguous is never used below).
int64_t local_ms(int y, int mo, int d, int h, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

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

TEST(OutputUnits, WordsAndIdeographs) {
  struct Case {
    const char* text;
    uint64_t units;
    uint64_t chars;
  };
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
  EXPECT_EQ(s.total_chars, 8 + 10 + 3);
  EXPECT_EQ(s.total_output_units, 3 + 3 + 1);
  EXPECT_EQ(s.total_audio_ms, 3501);
  EXPECT_EQ(s.avg_stt_ms, 1);  // (1 + 2) / 2, truncated
  EXPECT_EQ(s.avg_audio_ms, 1167);
  ASSERT_TRUE(s.avg_output_units);
  EXPECT_DOUBLE_EQ(*s.avg_output_units, 7.0 / 4.0);
  EXPECT_EQ(s.local_count, 3);
  EXPECT_EQ(s.cloud_count, 1);
  EXPECT_EQ(s.polish_count, 1);
  EXPECT_EQ(s.last_7_days_count, 3);
  EXPECT_EQ(s.last_7_days_audio_ms, 3001);
  EXPECT_EQ(s.last_7_days_output_units, 6);
}

TEST(DashboardStats, DaysAndStreaksFollowLocalCalendarDays) {
  ScopedTz tz(kEastern);
  // Today is 2024-11-05; clocks went back on 2024-11-03 (a 25-hour day).
  const int64_t now = local_ms(2024, 11, 5, 12);
  struct Case {
    const char* name;
    std::vector<int64_t> at;
    int64_t today, active, current, longest, last7;
  };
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

TEST(DailyUsage, OneRowPerCalendarDayAcrossClockChanges) {
  ScopedTz tz(kEastern);
  struct Case {
    const char* name;
    int64_t now;
    uint32_t days;
    std::vector<Row> rows;
    std::vector<std::string> expected;  // "date count audio units"
  };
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
  auto rows = store->get_daily_usage(30).value();
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows.front().date, "2024-02-20");  // a leap year
  EXPECT_EQ(rows.back().date, "2024-03-20");
  for (const auto& r : rows) EXPECT_EQ(r.count + r.audio_ms + r.output_units, 0);
  EXPECT_EQ(to_json(rows.back()).dump(), R"({"date":"2024-03-20","count":0,"audio_ms":0,"output_units":0})");

  auto absurd = store->get_daily_usage(UINT32_MAX);
  ASSERT_FALSE(absurd);
  EXPECT_EQ(absurd.error(), "days out of range: 4294967295");
}

TEST(EngineUsage, SortedByCountThenName) {
  HistoryFixture f;
  auto store = f.open();
  std::vector<Row> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({.at = 1000 + i, .stt_ms = 10 + i, .engine = "sensevoice"});
  for (int i = 0; i < 3; ++i) rows.push_back({.at = 2000 + i, .engine = "whisper"});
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
  for (int64_t n : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 19782LL, 2932896LL}) {
    auto d = history::date_from_day_number(n);
    EXPECT_EQ(history::day_number(d), n);
  }
  EXPECT_EQ(history::format_date(history::date_from_day_number(19782)), "2024-02-29");
}

}  // namespace
}  // namespace murmex
