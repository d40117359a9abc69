/*
 * Searches an error text for a status code and judges each hit by the characters around it.
 * mentions_http_status walks the hits from left to right and hands each position to
 * stands_as_status, which rejects it on what stands before or after; one accepted hit is enough.
 * The tests know ASCII only, so a byte of any other script counts as a separator.
 */
#include "utils/http_status.h"

namespace murmex {

namespace {

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

bool stands_as_status(std::string_view text, size_t at, size_t len) {
  const std::string_view before = text.substr(0, at);
  const std::string_view after = text.substr(at + len);
  if (!before.empty()) {
    const char b = before.back();
    if (alnum(b) || b == '_' || b == '.') return false;
    // "host:401", "[::1]:401", "fe80::401": a port or an address. A colon
    // after a quote or a blank ("code":401, "status: 401") leaves a status.
    if (b == ':' && before.size() >= 2) {
      const char h = before[before.size() - 2];
      if (alnum(h) || h == ']' || h == ':' || h == '.' || h == '-') return false;
    }
    // "port 401" and "(port 401" are refused, but "support 401" is kept: the letter before "port"
    // shows that it only ends a longer word.
    if (before.size() >= 5 && before.back() == ' ' && lower_equals(before.substr(before.size() - 5, 4), "port") &&
        (before.size() == 5 || !alnum(before[before.size() - 6])))
      return false;
  }
  if (!after.empty()) {
    const char a = after.front();
    if (alnum(a) || a == '_') return false;
    // A full stop ending a sentence ("got 401.") leaves a status; only a digit after it makes a
    // decimal.
    if (a == '.' && after.size() >= 2 && digit(after[1])) return false;
  }
  return true;
}

}  // namespace

bool mentions_http_status(std::string_view text, std::string_view code) {
  if (code.empty()) return false;
  for (size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1))
    if (stands_as_status(text, at, code.size())) return true;
  return false;
}

}  // namespace murmex
