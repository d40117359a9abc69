/*
 * Converts between UTF-8 and code points, and offers character tests, trimming, lower-casing and
 * counting on top. decode accepts any bytes and puts U+FFFD where they are malformed, while
 * is_valid_utf8 applies the same limits but answers no. Trimming works on decoded text; the ASCII
 * helpers work on bytes directly. ICU supplies the character properties, full lower-casing and
 * cluster boundaries, with the root locale where one is needed, so results do not depend on the
 * user's language.
 */
#include "utils/unicode.h"

#include <cctype>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace murmex::unicode {

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Enough for any input, since a code point uses up at least one byte.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // A sequence cut short by the end costs one byte at a time: a final E2 82 gives two U+FFFD,
    // one for the lead byte and one for the stray continuation byte.
    if (i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses values written with more bytes than they need, such as C0 80 for 0, as well as
    // surrogates and values past the Unicode range. Only the lead byte is skipped, so decoding can
    // pick up again at the very next byte.
    if (!ok || (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The value picks the length, and the lead byte takes the bits left over after six per
// continuation byte: U+20AC becomes E2 82 AC.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) out += encode(c);
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points in
// valid UTF-8 without decoding it.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes, so one less than the sequence length that decode uses.
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // C0 and C1 could only start overlong forms. Leaving them out here is why the range check
    // below has no case for n == 1.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the index of the last byte needed, hence >= and not >.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
// The numeric type adds characters such as fractions and superscript digits, which u_isdigit does
// not accept.
bool is_alphanumeric(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
// The range test must come first, because isalnum is undefined for values that do not fit an
// unsigned char.
bool is_ascii_alnum(char32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)); }
bool is_ascii_letter(char32_t c) { return c < 0x80 && std::isalpha(static_cast<int>(c)); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

std::u32string trim(std::u32string_view t) {
  size_t b = 0, e = t.size();
  while (b < e && is_whitespace(t[b])) ++b;
  while (e > b && is_whitespace(t[e - 1])) --e;
  return std::u32string(t.substr(b, e - b));
}

// The text makes a full round trip through code points, so malformed bytes that are kept come back
// as U+FFFD.
std::string trim(std::string_view text) {
  // Fast path for ASCII edges.
  std::u32string d = decode(text);
  return encode(trim(std::u32string_view(d)));
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The length may change: U+0130 takes two bytes, its lower-case form three.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Bytes from 0x80 up stay as they are, so the length and any UTF-8 sequences are preserved.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t grapheme_count(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return char_count(utf8);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  it->setText(u);
  size_t n = 0;
  // next() skips the boundary at 0 and returns the end of each cluster, so "e" with a combining
  // accent counts 1 where char_count gives 2. Empty text gives 0.
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
  return n;
}

}  // namespace murmex::unicode
