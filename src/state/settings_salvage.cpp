#include "state/settings_salvage.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

#include "utils/unicode.h"

namespace murmex {

namespace {

using Json = SettingsJson;
using Reset = std::vector<ValuePath>;
// A value that did not read, mended as far as it can be; nothing gives it up whole.
using Repair = std::function<std::optional<Json>(const Json& value, const ValuePath& path, Reset& reset)>;
using Repairs = std::map<std::string, Repair, std::less<>>;

template <typename T>
T default_of() {
  if constexpr (std::is_same_v<T, AppSettings>)
    return AppSettings::defaults();
  else
    return T{};
}

ValuePath member_path(const ValuePath& path, ValuePath::value_type part) {
  ValuePath out = path;
  out.push_back(std::move(part));
  return out;
}

// Each member is tried alone inside the record's default object, so the
// others (and required members the file lacks) are the defaults' own.
template <typename T>
std::optional<Json> repair_record(const Json& value, const ValuePath& path, Reset& reset,
                                  const Repairs& nested = {}) {
  if (!value.is_object()) return std::nullopt;
  const Json defaults = to_json(default_of<T>());
  const size_t reset_before = reset.size();
  Json out = defaults;
  for (const auto& [key, member] : value.items()) {
    // The reader skips a key it does not know (the defaults write every one
    // but an optional record, which has its own repair): nothing to try, and
    // a file of many such keys costs no trial each.
    if (!defaults.contains(key) && !nested.contains(key)) continue;
    Json trial = defaults;
    trial[key] = member;
    if (from_json<T>(trial)) {
      out[key] = member;
      continue;
    }
    const ValuePath where = member_path(path, key);
    if (auto it = nested.find(key); it != nested.end()) {
      if (auto mended = it->second(member, where, reset)) {
        trial[key] = *mended;
        if (from_json<T>(trial)) {
          out[key] = std::move(*mended);
          continue;
        }
      }
    }
    reset.push_back(where);
  }
  // Every member read, yet the record did not: one it requires is missing
  // and took its default.
  if (reset.size() == reset_before && !from_json<T>(value)) reset.push_back(path);
  return out;
}

template <typename T>
Repair record_repair(Repairs nested = {}) {
  return [nested = std::move(nested)](const Json& v, const ValuePath& path, Reset& reset) {
    return repair_record<T>(v, path, reset, nested);
  };
}

// Provider maps: an entry keeps what reads of it.
template <typename T>
Repair map_repair() {
  return [](const Json& v, const ValuePath& path, Reset& reset) -> std::optional<Json> {
    if (!v.is_object()) return std::nullopt;
    Json out = Json::object();
    // Each id occurs once in a parsed object: appended without a search.
    auto& entries = out.get_ref<Json::object_t&>();
    for (const auto& [id, entry] : v.items()) {
      if (from_json<T>(entry)) {
        entries.emplace_back(id, entry);
      } else if (auto mended = repair_record<T>(entry, member_path(path, id), reset)) {
        entries.emplace_back(id, std::move(*mended));
      } else {
        reset.push_back(member_path(path, id));
      }
    }
    return out;
  };
}

// A template is whole or not at all: one without its prompt cannot polish.
template <typename T>
Repair list_repair() {
  return [](const Json& v, const ValuePath& path, Reset& reset) -> std::optional<Json> {
    if (!v.is_array()) return std::nullopt;
    Json out = Json::array();
    for (size_t i = 0; i < v.size(); ++i) {
      if (from_json<T>(v[i]))
        out.push_back(v[i]);
      else
        reset.push_back(member_path(path, i));
    }
    return out;
  };
}

}  // namespace

std::optional<SalvagedSettings> salvage_settings(const SettingsJson& value) {
  const Repair profile = record_repair<ShortcutProfile>();
  const Repairs nested = {
      {"shortcut_profiles", record_repair<ShortcutProfilesMap>({{"dictate", profile}, {"riff", profile}, {"custom", profile}})},
      {"cloud_stt_configs", map_repair<CloudSttConfig>()},
      {"cloud_polish_configs", map_repair<CloudProviderConfig>()},
      {"local_polish_runtime", record_repair<LocalPolishRuntimeSettings>()},
      {"polish_custom_templates", list_repair<CustomPolishTemplate>()},
  };
  SalvagedSettings out;
  auto mended = repair_record<AppSettings>(value, {}, out.reset, nested);
  if (!mended) return std::nullopt;
  auto settings = from_json<AppSettings>(*mended);
  if (!settings) return std::nullopt;
  out.settings = std::move(*settings);
  return out;
}

namespace {

constexpr size_t kNone = std::string_view::npos;
// What a name shows of each member name and of the whole path, in characters.
constexpr size_t kShownPart = 40;
constexpr size_t kShownPath = 120;
constexpr std::string_view kReplacement = "\uFFFD";
constexpr std::string_view kEllipsis = "\u2026";

// Length of the well-formed UTF-8 sequence at s[i]; 0 when there is none.
size_t utf8_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

// Four hex digits at s[i], or nothing.
std::optional<uint32_t> hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

// A JSON string token (quotes included) that the parser refused, as far as
// it reads: each byte that is not UTF-8, raw control character, bad escape
// or lone surrogate becomes U+FFFD.
std::string lossy_string(std::string_view token) {
  const std::string_view s = token.substr(1, token.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = i + 1 < s.size() ? s[i + 1] : '\0';
      const std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
      if (const size_t k = simple.find(e); e != '\0' && k != kNone) {
        out += meant[k];
        i += 2;
        continue;
      }
      const auto unit = e == 'u' ? hex4(s, i + 2) : std::nullopt;
      if (!unit) {
        out += kReplacement;
        i += 2;
        continue;
      }
      i += 6;
      uint32_t cp = *unit;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        if (const auto low = hex4(s, i + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF)
        out += kReplacement;
      else
        out += unicode::encode(static_cast<char32_t>(cp));
      continue;
    }
    const size_t n = c < 0x20 ? 0 : utf8_length(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Appends at most max characters of name (a control character or a byte
// that is not UTF-8 as U+FFFD, an ellipsis where it is cut); returns how
// many characters it appended.
size_t append_shown(std::string& out, std::string_view name, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++chars) {
    if (chars + 1 >= max && i + utf8_length(name, i) < name.size()) {
      out += kEllipsis;
      return chars + 1;
    }
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const size_t n = utf8_length(name, i);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      out += kReplacement;
      i += n == 0 ? 1 : n;
    } else {
      out.append(name, i, n);
      i += n;
    }
  }
  return chars;
}

// One past the closing quote of the string token at text[i], or kNone when
// it is not closed.
size_t string_end(std::string_view text, size_t i) {
  size_t end = i + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return end >= text.size() ? kNone : end + 1;
}

size_t number_end(std::string_view text, size_t i) {
  while (i < text.size() && std::string_view("0123456789+-.eE").find(text[i]) != kNone) ++i;
  return i;
}

// Whether a string token without escapes reads, as its own bytes: when
// they are UTF-8 without a control character. Nothing for one with escapes.
std::optional<bool> escape_free_readable(std::string_view token) {
  const std::string_view s = token.substr(0, token.size() - 1);
  for (size_t i = 1; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') return std::nullopt;
    const size_t n = c < 0x20 ? 0 : utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Whether a number token reads as a finite double, as the parser reads it;
// nothing when it lies too near the largest double to tell without parsing.
std::optional<bool> number_readable(std::string_view t) {
  auto digits_from = [&t](size_t i) {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i;
  };
  size_t i = t.starts_with('-') ? 1 : 0;
  const size_t int_begin = i;
  i = digits_from(i);
  if (i == int_begin || (i - int_begin > 1 && t[int_begin] == '0')) return false;
  // The power of ten of the first digit that is not 0.
  std::optional<int64_t> magnitude;
  for (size_t k = int_begin; k < i && !magnitude; ++k)
    if (t[k] != '0') magnitude = static_cast<int64_t>(i - 1 - k);
  if (i < t.size() && t[i] == '.') {
    const size_t frac_begin = ++i;
    i = digits_from(i);
    if (i == frac_begin) return false;
    for (size_t k = frac_begin; k < i && !magnitude; ++k)
      if (t[k] != '0') magnitude = -static_cast<int64_t>(k - frac_begin) - 1;
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t exp_begin = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), 1'000'000'000);
    if (i == exp_begin) return false;
    if (negative) exponent = -exponent;
  }
  if (i != t.size()) return false;
  if (!magnitude) return true;  // zero
  // Below 1e308 a double holds it (a tiny one reads as 0); from 1e309 none does.
  if (*magnitude + exponent <= 307) return true;
  if (*magnitude + exponent >= 309) return false;
  return std::nullopt;
}

// Decided without starting the parser for all but strings with escapes and
// numbers near the largest double: a file may hold millions of them.
bool readable(std::string_view token) {
  const auto quick = token.front() == '"' ? escape_free_readable(token) : number_readable(token);
  if (quick) return *quick;
  return !Json::parse(token, nullptr, false).is_discarded();
}

// A member name as the parser reads it (as far as it reads, when it does not).
std::string member_name(std::string_view token, bool unreadable) {
  if (!unreadable && escape_free_readable(token) == true) return std::string(token.substr(1, token.size() - 2));
  // Inside a member left out for its name, a name that does not read is not
  // among those given up.
  if (const Json name = Json::parse(token, nullptr, false); !unreadable && name.is_string())
    return name.get<std::string>();
  return lossy_string(token);
}

}  // namespace

std::string value_path_name(const ValuePath& path) {
  if (path.empty()) return "settings";
  std::string out;
  size_t chars = 0;
  for (const auto& part : path) {
    if (chars >= kShownPath) {
      out += kEllipsis;
      break;
    }
    if (const auto* key = std::get_if<std::string>(&part)) {
      if (!out.empty()) {
        out += '.';
        ++chars;
      }
      chars += append_shown(out, *key, std::min(kShownPart, kShownPath - std::min(chars, kShownPath)));
    } else {
      const std::string index = "[" + std::to_string(std::get<size_t>(part)) + "]";
      out += index;
      chars += index.size();
    }
  }
  return out;
}

std::optional<NeutralisedText> neutralise_unreadable_values(std::string_view text) {
  struct Frame {
    bool array = false;
    bool expect_key = false;
    // The current member is left out where it ends.
    bool drop = false;
    bool none_kept = true;
    // Where the current member begins in the output, with the comma before it.
    size_t member_start = 0;
  };
  std::vector<Frame> frames;
  // The depth of a member left out for its name: what it holds is not counted.
  size_t quiet = kNone;
  NeutralisedText out;
  out.text.reserve(text.size());
  auto end_member = [&](Frame& f) {
    if (!f.drop) return;
    out.text.resize(f.member_start);
    f.drop = false;
    if (quiet == frames.size() - 1) quiet = kNone;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c != '"' && c != '-' && !(c >= '0' && c <= '9')) {
      if (c == '{' || c == '[') {
        out.text += c;
        frames.push_back(Frame{.array = c == '[', .expect_key = c == '{', .member_start = out.text.size()});
        ++i;
        continue;
      }
      if (!frames.empty()) {
        Frame& f = frames.back();
        if (c == ',' && !f.array) {
          const bool dropped = f.drop;
          end_member(f);
          if (!dropped) f.none_kept = false;
          f.member_start = out.text.size();
          f.expect_key = true;
          if (dropped && f.none_kept) {  // what follows is the first member kept: no comma
            ++i;
            continue;
          }
        } else if (c == ':') {
          f.expect_key = false;
        } else if (c == '}' || c == ']') {
          end_member(f);
          frames.pop_back();
        }
      }
      out.text += c;
      ++i;
      continue;
    }
    // A string or number token.
    const size_t end = c == '"' ? string_end(text, i) : number_end(text, i);
    if (end == kNone) break;  // not closed: the parser refuses the rest
    const std::string_view token = text.substr(i, end - i);
    if (readable(token)) {
      out.text += token;
    } else {
      if (frames.empty()) return std::nullopt;  // the whole text is the value
      if (quiet == kNone) out.where.push_back(i);
      Frame& f = frames.back();
      if (!f.array) {
        if (f.expect_key && quiet == kNone) quiet = frames.size() - 1;
        f.drop = true;
      }
      out.text += "null";
    }
    i = end;
  }
  if (out.where.empty()) return std::nullopt;
  return out;
}

UnreadableValues find_unreadable(std::string_view text, std::span<const size_t> where,
                                 std::span<const ValuePath> covered, size_t limit) {
  // The covered paths as a tree, so that each step down is one look-up.
  struct Node {
    bool end = false;
    std::map<ValuePath::value_type, size_t> children;
  };
  std::vector<Node> tree(1);
  for (const auto& path : covered) {
    if (path.empty()) continue;  // the record as a whole: a member it requires, no place
    size_t n = 0;
    for (const auto& part : path) {
      auto it = tree[n].children.find(part);
      if (it == tree[n].children.end()) {
        const size_t child = tree.size();
        tree.emplace_back();
        it = tree[n].children.emplace(part, child).first;
      }
      n = it->second;
    }
    tree[n].end = true;
  }

  struct Frame {
    bool array = false;
    bool expect_key = false;
    // The current member name or element index, where it is in the tree and
    // whether a covered path holds it.
    ValuePath::value_type part{};
    size_t node = kNone;
    bool covered = false;
  };
  std::vector<Frame> frames;
  auto place = [&](Frame& f) {
    const size_t depth = static_cast<size_t>(&f - frames.data());
    const size_t parent = depth == 0 ? 0 : frames[depth - 1].node;
    f.node = kNone;
    if (parent != kNone) {
      if (auto it = tree[parent].children.find(f.part); it != tree[parent].children.end()) f.node = it->second;
    }
    f.covered = (depth > 0 && frames[depth - 1].covered) || (f.node != kNone && tree[f.node].end);
  };
  // Only the few named need a path; each name is cut to what it shows.
  auto path_of = [&](size_t depth) {
    ValuePath path;
    for (size_t k = 0; k < depth; ++k) {
      if (const auto* key = std::get_if<std::string>(&frames[k].part))
        path.emplace_back(key->substr(0, 4 * kShownPart + 1));
      else
        path.push_back(frames[k].part);
    }
    return path;
  };
  UnreadableValues out;
  size_t next = 0;
  for (size_t i = 0; i < text.size() && next < where.size();) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      frames.push_back(Frame{.array = c == '[', .expect_key = c == '{'});
      if (c == '[') {
        frames.back().part = size_t{0};
        place(frames.back());
      }
      ++i;
      continue;
    }
    if (c == ',' && !frames.empty()) {
      Frame& f = frames.back();
      if (f.array) {
        f.part = std::get<size_t>(f.part) + 1;
        place(f);
      } else {
        f.expect_key = true;
      }
    } else if (c == ':' && !frames.empty()) {
      frames.back().expect_key = false;
    } else if ((c == '}' || c == ']') && !frames.empty()) {
      frames.pop_back();
    }
    if (c != '"' && c != '-' && !(c >= '0' && c <= '9')) {
      ++i;
      continue;
    }
    const size_t end = c == '"' ? string_end(text, i) : number_end(text, i);
    if (end == kNone) break;
    const bool unreadable = where[next] == i;
    if (unreadable) ++next;
    const std::string_view token = text.substr(i, end - i);
    if (!frames.empty() && !frames.back().array && frames.back().expect_key) {
      Frame& f = frames.back();
      f.part = member_name(token, unreadable);
      place(f);
      // A name that does not read is no place a covered path can name: only
      // the record that holds it can be.
      if (unreadable) f.covered = frames.size() > 1 && frames[frames.size() - 2].covered;
    }
    if (unreadable && !frames.empty() && !frames.back().covered) {
      if (out.named.size() < limit)
        out.named.push_back(path_of(frames.size()));
      else
        ++out.more;
    }
    i = end;
  }
  return out;
}

}  // namespace murmex
