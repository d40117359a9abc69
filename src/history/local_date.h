#pragma once
// Calendar dates of the machine's current time zone, through the C library.
#include <cstdint>
#include <optional>
#include <string>

namespace murmex::history {

struct LocalDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  auto operator<=>(const LocalDate&) const = default;
};

// Days since 1970-01-01 in the proleptic Gregorian calendar, and back.
int64_t day_number(const LocalDate& d);
LocalDate date_from_day_number(int64_t n);

// The local date of an instant (milliseconds since the Unix epoch). Instants
// beyond years 1..9999 are clamped to those years.
LocalDate local_date_from_timestamp(int64_t ms);
// "%Y-%m-%d".
std::string format_date(const LocalDate& d);
// The instant of the local midnight that starts the date; where a clock
// change skips midnight, the first instant the C library gives for it.
std::optional<int64_t> local_midnight_ms(const LocalDate& d);

}  // namespace murmex::history
