/*
 * Masks API keys in texts and recognises a configured key that a text repeats in altered form.
 * set_configured prepares the whole key set before taking g_mutex and then swaps it in, so readers
 * see the old set or the new one. Echo checks compare folded characters, short keys as a whole and
 * longer ones by runs. mask_secrets instead replaces the exact bytes of the keys, then any token
 * that looks like one. For streamed text, echo_safe_prefix uses the hold length worked out with
 * the set.
 */
#include "utils/secrets.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "utils/unicode.h"

namespace murmex::secrets {

namespace {
constexpr size_t kMinConfiguredBytes = 6;

// is_transparent here and in RunEqual lets `runs` be searched with a string_view, so echoes builds
// no string for each position.
struct RunHash {
  using is_transparent = void;
  size_t operator()(std::u32string_view v) const { return std::hash<std::u32string_view>{}(v); }
};
struct RunEqual {
  using is_transparent = void;
  bool operator()(std::u32string_view a, std::u32string_view b) const { return a == b; }
};

struct Configured {
  std::vector<std::string> keys;  // as configured, longest first
  // Folded keys shorter than kEchoChars, matched whole.
  std::vector<std::u32string> short_keys;
  // Every run of kEchoChars folded characters of the longer keys.
  std::unordered_set<std::u32string, RunHash, RunEqual> runs;
  // Folded characters an echo can have before it is recognised.
  size_t hold = 0;
};

std::mutex g_mutex;
// Never destroyed, so it stays usable during exit. The caller must hold g_mutex for as long as it
// uses the reference.
Configured& configured() {
  static auto* c = new Configured();
  return *c;
}

// One character as an echo is compared: case folded, compatibility forms
// mapped and invisible characters dropped (NFKC_Casefold, which drops the
// default ignorables), white space dropped. Per character, so a position in
// the folded text maps back to one in the original.
void fold_into(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return;
    out += c >= 'A' && c <= 'Z' ? static_cast<char32_t>(c - 'A' + 'a') : c;
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc_cf = icu::Normalizer2::getNFKCCasefoldInstance(status);
  icu::UnicodeString folded;
  if (U_SUCCESS(status)) folded = nfkc_cf->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  if (U_FAILURE(status)) folded = icu::UnicodeString(static_cast<UChar32>(c));
  // One character may fold to several (the ligature "ﬁ" to "fi") or to none (a zero-width space),
  // hence a loop by code points.
  for (int32_t i = 0; i < folded.length(); i = folded.moveIndex32(i, 1)) {
    const UChar32 f = folded.char32At(i);
    if (!u_isUWhiteSpace(f)) out += static_cast<char32_t>(f);
  }
}

std::u32string folded(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : unicode::decode(text)) fold_into(out, c);
  return out;
}

bool echoes(const Configured& c, std::string_view text) {
  if (c.short_keys.empty() && c.runs.empty()) return false;
  const std::u32string f = folded(text);
  for (const auto& key : c.short_keys)
    if (f.find(key) != std::u32string::npos) return true;
  if (c.runs.empty() || f.size() < kEchoChars) return false;
  const std::u32string_view v(f);
  for (size_t i = 0; i + kEchoChars <= v.size(); ++i)
    if (c.runs.contains(v.substr(i, kEchoChars))) return true;
  return false;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One run of letters and digits between separators.
bool random_looking(std::string_view seg) {
  size_t upper = 0, lower = 0, digit = 0, hex = 0;
  for (char c : seg) {
    if (c >= 'A' && c <= 'Z') ++upper;
    if (c >= 'a' && c <= 'z') ++lower;
    if (c >= '0' && c <= '9') ++digit;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) ++hex;
  }
  if (seg.size() >= 20 && upper && lower && digit) return true;
  return hex == seg.size() && hex >= 32;
}

bool looks_like_key(std::string_view t) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {"sk-", "sk_", "xi-", "xi_", "pk-", "key-", "AKIA",
                                                                "AIza"};
  // At least eight bytes must follow the prefix, so a short word such as "sk-learn" stays
  // readable.
  for (auto p : kPrefixes)
    if (t.size() >= p.size() + 8 && t.starts_with(p)) return true;
  size_t start = 0;
  // Runs one step past the end so that the last segment is tested too.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '-' && t[i] != '_') continue;
    if (random_looking(t.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

void mask_key_like(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // Separators do not clear this flag, only the next token does: after "Bearer" that token is
  // masked from 8 bytes on, whatever it looks like.
  bool after_bearer = false;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    size_t start = i;
    while (i < text.size() && token_char(text[i])) ++i;
    std::string_view token(text.data() + start, i - start);
    if (looks_like_key(token) || (after_bearer && token.size() >= 8))
      out += kMask;
    else
      out.append(token);
    after_bearer = token == "Bearer" || token == "bearer";
  }
  text = std::move(out);
}
}  // namespace

void set_configured(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& k) { return k.size() < kMinConfiguredBytes; });
  // Longest first, so a key that contains another is masked whole.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Configured c;
  for (const auto& key : keys) {
    std::u32string f = folded(key);
    // A key of nothing but white space or invisible characters folds to an empty string, which
    // would be found in every text.
    if (f.empty()) continue;
    // An echo is recognised at the key's full length or at kEchoChars, whichever is less, so one
    // character fewer can be pending: 9 for a key of 10, 15 for a key of 40. The largest value
    // serves all keys.
    c.hold = std::max(c.hold, std::min(f.size(), kEchoChars) - 1);
    if (f.size() < kEchoChars) {
      c.short_keys.push_back(std::move(f));
      continue;
    }
    // The runs overlap, starting at every character: a key of 20 gives 20 - 16 + 1 = 5.
    for (size_t i = 0; i + kEchoChars <= f.size(); ++i) c.runs.emplace(f.substr(i, kEchoChars));
  }
  c.keys = std::move(keys);
  std::lock_guard lock(g_mutex);
  configured() = std::move(c);
}

bool contains_configured(std::string_view text) {
  std::lock_guard lock(g_mutex);
  return echoes(configured(), text);
}

size_t echo_safe_prefix(std::string_view text) {
  size_t hold;
  {
    std::lock_guard lock(g_mutex);
    hold = configured().hold;
  }
  if (hold == 0) return text.size();
  // Back over whole characters until the tail holds `hold` folded ones: an
  // echo not yet recognised has fewer, all at the end.
  size_t cut = text.size(), counted = 0;
  std::u32string one;
  // With hold 9, "hello world!" is cut after "he": the space folds to nothing and is held back
  // uncounted. A text with fewer folded characters than `hold` gives 0.
  while (cut > 0 && counted < hold) {
    // UTF-8 continuation bytes have the form 10xxxxxx; stepping back over them to the lead byte
    // keeps a character from being split.
    size_t start = cut - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    one.clear();
    for (char32_t c : unicode::decode(text.substr(start, cut - start))) fold_into(one, c);
    counted += one.size();
    cut = start;
  }
  return cut;
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  {
    std::lock_guard lock(g_mutex);
    for (const auto& key : configured().keys) {
      // The search resumes behind the mask; a key that is part of the mask's own text would
      // otherwise be replaced forever.
      for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + kMask.size()))
        out.replace(pos, key.size(), kMask);
    }
  }
  // Comes after the configured keys: a key containing a character such as '.' is several tokens
  // here, and once partly masked it would no longer match as a whole.
  mask_key_like(out);
  return out;
}

}  // namespace murmex::secrets
