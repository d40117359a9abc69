/*
 * Converts between instants, local calendar dates and day counts. The day-count pair is plain
 * integer arithmetic on years that begin in March; the conversions that involve the time zone go
 * through localtime_r and mktime, so they follow the process's current zone.
 */
#include "history/local_date.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace murmex::history {

// Howard Hinnant's civil-date algorithms.
int64_t day_number(const LocalDate& d) {
  int64_t y = static_cast<int64_t>(d.year) - (d.month <= 2 ? 1 : 0);
  // Rounds down to a 400-year era even for negative years: y = -1 gives era -1 and yoe 399, so the
  // remainder stays within 0..399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // March is 0 and February 11, so a leap day falls at the year's end; April (1) then starts after
  // (153 + 2) / 5 = 31 days.
  int64_t mp = (static_cast<int64_t>(d.month) + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

LocalDate date_from_day_number(int64_t n) {
  n += 719468;
  int64_t era = (n >= 0 ? n : n - 146096) / 146097;
  int64_t doe = n - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(y + (month <= 2 ? 1 : 0)), month, day};
}

LocalDate local_date_from_timestamp(int64_t ms) {
  constexpr int64_t kMin = -62'135'596'800'000;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMax = 253'402'300'799'000;  // 9999-12-31T23:59:59Z
  ms = std::clamp(ms, kMin, kMax);
  // Rounds toward the past: -1 ms belongs to second -1, not 0.
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return date_from_day_number(secs / 86400);
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

std::string format_date(const LocalDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

std::optional<int64_t> local_midnight_ms(const LocalDate& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = static_cast<int>(d.month) - 1;
  tm.tm_mday = static_cast<int>(d.day);
  // Lets the library decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1) && (tm.tm_year != 69 || tm.tm_mon != 11 || tm.tm_mday != 31)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

}  // namespace murmex::history
