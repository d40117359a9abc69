/*
 * Filters decoded code points rather than raw bytes, because bytes 0x80-0x9F also occur inside
 * valid multi-byte UTF-8 characters.
 */
#include "text_processing/insertion_text.h"

#include "utils/unicode.h"

namespace murmex {

std::string make_insertion_safe(std::string_view text) {
  const std::u32string in = unicode::decode(text);
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (c == U'\r') {
      out.push_back(U'\n');
      // Skips the pair's second half, so "a\r\nb" gives one line break, not two.
      if (i + 1 < in.size() && in[i + 1] == U'\n') ++i;
    } else if (c == U'\n' || c == U'\t' || (c >= 0x20 && c < 0x7F) || c > 0x9F) {
      out.push_back(c);
    }
  }
  return unicode::encode(out);
}

}  // namespace murmex
