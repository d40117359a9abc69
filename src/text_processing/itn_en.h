#pragma once
// Inverse text normalisation of spoken English numbers: cardinals, ordinals,
// decimals, money, percentages, years and clock times.
//   "twenty five" -> "25", "twenty first" -> "21st", "point zero two" -> "0.02",
//   "seventy five dollars sixty three" -> "$75.63", "nineteen oh five" -> "1905",
//   "at ten thirty am" -> "at 10:30 am", "quarter past one" -> "1:15".
// One run of number words becomes exactly one value or stays as it was said:
// "ten ten times" and "one two three four" keep their words.
#include <string>
#include <string_view>

namespace murmex::itn {

std::string normalize_english(std::string_view text);

// Words outside the plain number-word list that the normaliser reads as part
// of a number phrase (all compared in ASCII lower case).
bool is_zero_word(std::string_view word);            // "oh", "o": zero in decimals and clock minutes
bool is_ordinal_scale_word(std::string_view word);   // "hundredth", "thousandth", "millionth"
bool is_clock_minutes_word(std::string_view word);   // may precede "past" / "to" an hour
bool is_meridiem_word(std::string_view word);        // "am", "pm"
bool is_time_context_word(std::string_view word);    // "at", "by", …: the number after it reads as a time

}  // namespace murmex::itn
