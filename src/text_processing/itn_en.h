#pragma once
// Inverse text normalisation of spoken English numbers: cardinals, ordinals,
// decimals, money, percentages, measures, years and clock times.
//   "twenty five" -> "25", "twenty first" -> "21st", "three point five" -> "3.5",
//   "five dollars and fifty cents" -> "$5.50", "nineteen eighty four" -> "1984",
//   "three thirty pm" -> "3:30 pm".
#include <string>
#include <string_view>

namespace murmex::itn {

std::string normalize_english(std::string_view text);

}  // namespace murmex::itn
