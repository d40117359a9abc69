#pragma once
// UTF-8 helpers over Unicode scalar values (ICU for character properties).
#include <string>
#include <string_view>
#include <vector>

namespace murmex::unicode {

// Decodes UTF-8; malformed bytes become U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
std::string encode(char32_t c);
size_t char_count(std::string_view utf8);
// Strict: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

bool is_whitespace(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
bool is_ascii_alnum(char32_t c);
bool is_ascii_letter(char32_t c);
bool is_ascii_digit(char32_t c);

std::string trim(std::string_view text);  // Unicode white space
std::u32string trim(std::u32string_view text);
std::string to_lower(std::string_view text);  // full Unicode lower-casing
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Extended grapheme clusters (what a user sees as characters).
size_t grapheme_count(std::string_view utf8);

}  // namespace murmex::unicode
