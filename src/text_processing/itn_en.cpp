#include "text_processing/itn_en.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace murmex::itn {

namespace {

enum class Kind { Unit, Teen, Tens, Hundred, Scale, Dozen };

struct NumWord {
  Kind kind;
  int64_t value;
  bool ordinal = false;
};

const std::map<std::string, NumWord>& number_words() {
  static const auto* table = new std::map<std::string, NumWord>{
      {"zero", {Kind::Unit, 0}},        {"one", {Kind::Unit, 1}},           {"two", {Kind::Unit, 2}},
      {"three", {Kind::Unit, 3}},       {"four", {Kind::Unit, 4}},          {"five", {Kind::Unit, 5}},
      {"six", {Kind::Unit, 6}},         {"seven", {Kind::Unit, 7}},         {"eight", {Kind::Unit, 8}},
      {"nine", {Kind::Unit, 9}},        {"ten", {Kind::Teen, 10}},          {"eleven", {Kind::Teen, 11}},
      {"twelve", {Kind::Teen, 12}},     {"thirteen", {Kind::Teen, 13}},     {"fourteen", {Kind::Teen, 14}},
      {"fifteen", {Kind::Teen, 15}},    {"sixteen", {Kind::Teen, 16}},      {"seventeen", {Kind::Teen, 17}},
      {"eighteen", {Kind::Teen, 18}},   {"nineteen", {Kind::Teen, 19}},     {"twenty", {Kind::Tens, 20}},
      {"thirty", {Kind::Tens, 30}},     {"forty", {Kind::Tens, 40}},        {"fifty", {Kind::Tens, 50}},
      {"sixty", {Kind::Tens, 60}},      {"seventy", {Kind::Tens, 70}},      {"eighty", {Kind::Tens, 80}},
      {"ninety", {Kind::Tens, 90}},     {"hundred", {Kind::Hundred, 100}},  {"thousand", {Kind::Scale, 1000}},
      {"million", {Kind::Scale, 1000000}}, {"billion", {Kind::Scale, 1000000000}},
      {"trillion", {Kind::Scale, 1000000000000}}, {"dozen", {Kind::Dozen, 12}},
      {"first", {Kind::Unit, 1, true}},     {"second", {Kind::Unit, 2, true}},    {"third", {Kind::Unit, 3, true}},
      {"fourth", {Kind::Unit, 4, true}},    {"fifth", {Kind::Unit, 5, true}},     {"sixth", {Kind::Unit, 6, true}},
      {"seventh", {Kind::Unit, 7, true}},   {"eighth", {Kind::Unit, 8, true}},    {"ninth", {Kind::Unit, 9, true}},
      {"tenth", {Kind::Teen, 10, true}},    {"eleventh", {Kind::Teen, 11, true}}, {"twelfth", {Kind::Teen, 12, true}},
      {"thirteenth", {Kind::Teen, 13, true}}, {"fourteenth", {Kind::Teen, 14, true}},
      {"fifteenth", {Kind::Teen, 15, true}},  {"sixteenth", {Kind::Teen, 16, true}},
      {"seventeenth", {Kind::Teen, 17, true}}, {"eighteenth", {Kind::Teen, 18, true}},
      {"nineteenth", {Kind::Teen, 19, true}}, {"twentieth", {Kind::Tens, 20, true}},
      {"thirtieth", {Kind::Tens, 30, true}},  {"fortieth", {Kind::Tens, 40, true}},
      {"fiftieth", {Kind::Tens, 50, true}},   {"sixtieth", {Kind::Tens, 60, true}},
      {"seventieth", {Kind::Tens, 70, true}}, {"eightieth", {Kind::Tens, 80, true}},
      {"ninetieth", {Kind::Tens, 90, true}},  {"hundredth", {Kind::Hundred, 100, true}},
      {"thousandth", {Kind::Scale, 1000, true}}, {"millionth", {Kind::Scale, 1000000, true}},
  };
  return *table;
}

struct Token {
  std::string text;
  bool word;          // ASCII letters (and inner apostrophes / dots like "a.m.")
  std::string lower;  // for words
};

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < s.size()) {
    size_t j = i;
    if (is_letter(s[i])) {
      while (j < s.size() && (is_letter(s[j]) || (s[j] == '\'' && j + 1 < s.size() && is_letter(s[j + 1])))) ++j;
      Token t{std::string(s.substr(i, j - i)), true, {}};
      for (char c : t.text) t.lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      out.push_back(std::move(t));
    } else {
      while (j < s.size() && !is_letter(s[j])) ++j;
      out.push_back(Token{std::string(s.substr(i, j - i)), false, {}});
    }
    i = j;
  }
  return out;
}

bool joins(const std::string& sep) {
  if (sep.empty()) return false;
  for (char c : sep)
    if (c != ' ' && c != '-' && c != '\t') return false;
  return true;
}

// Tokens are alternating word / separator; index helpers.
struct Cursor {
  const std::vector<Token>& t;
  // Next word token index after word token i, if only a joining separator lies between.
  std::optional<size_t> next_word(size_t i) const {
    if (i + 2 < t.size() && !t[i + 1].word && joins(t[i + 1].text) && t[i + 2].word) return i + 2;
    return std::nullopt;
  }
};

// One parsed number made of consecutive number words.
struct Parsed {
  int64_t value = 0;
  size_t first = 0, last = 0;  // word token indices
  bool ordinal = false;
  bool simple_two_digit = false;  // 10..99 without scale words (for years and times)
  bool has_scale = false;
  int64_t scale_prefix = 0;       // for "N million" rendering
  int64_t top_scale = 0;
};

// Greedy parse of a well-formed cardinal starting at word index i.
std::optional<Parsed> parse_cardinal(const std::vector<Token>& t, size_t i) {
  const auto& table = number_words();
  Cursor cur{t};
  Parsed p;
  p.first = i;
  int64_t total = 0, current = 0;
  // What may follow: track the last kind in the current group.
  std::optional<Kind> last;
  bool any = false;
  bool units_in_group = false, tens_in_group = false, teen_in_group = false, hundred_in_group = false;
  int64_t last_scale = INT64_MAX;
  size_t idx = i;
  bool a_prefix = false;
  if (t[i].lower == "a") {
    auto n = cur.next_word(i);
    if (!n) return std::nullopt;
    auto it = table.find(t[*n].lower);
    if (it == table.end() || (it->second.kind != Kind::Hundred && it->second.kind != Kind::Scale &&
                              it->second.kind != Kind::Dozen))
      return std::nullopt;
    current = 1;
    units_in_group = true;
    a_prefix = true;
    idx = *n;
  }
  for (;;) {
    auto it = table.find(t[idx].lower);
    if (it == table.end()) break;
    const NumWord& w = it->second;
    bool ok = false;
    switch (w.kind) {
      case Kind::Unit:
        ok = !units_in_group && !teen_in_group && !(last && *last == Kind::Dozen);
        if (ok) {
          current += w.value;
          units_in_group = true;
        }
        break;
      case Kind::Teen:
        ok = !units_in_group && !teen_in_group && !tens_in_group && !(last && *last == Kind::Dozen);
        if (ok) {
          current += w.value;
          teen_in_group = true;
        }
        break;
      case Kind::Tens:
        ok = !units_in_group && !teen_in_group && !tens_in_group && !(last && *last == Kind::Dozen);
        if (ok) {
          current += w.value;
          tens_in_group = true;
        }
        break;
      case Kind::Hundred:
        ok = !hundred_in_group && current > 0 && current < 100 && (any || a_prefix);
        if (ok) {
          current *= 100;
          hundred_in_group = true;
          units_in_group = tens_in_group = teen_in_group = false;
        }
        break;
      case Kind::Scale:
        ok = current > 0 && w.value < last_scale && (any || a_prefix);
        if (ok) {
          if (!p.has_scale) {
            p.top_scale = w.value;
            p.scale_prefix = current;
          }
          p.has_scale = true;
          total += current * w.value;
          current = 0;
          last_scale = w.value;
          units_in_group = tens_in_group = teen_in_group = hundred_in_group = false;
        }
        break;
      case Kind::Dozen:
        ok = current > 0 && current < 100 && !hundred_in_group && (any || a_prefix);
        if (ok) current *= 12;
        break;
    }
    if (!ok) break;
    any = true;
    last = w.kind;
    p.last = idx;
    if (w.ordinal) {
      p.ordinal = true;
      break;
    }
    // Continue through a joining separator, optionally over "and" after a hundred/scale.
    auto n = cur.next_word(idx);
    if (!n) break;
    if (t[*n].lower == "and" && (hundred_in_group || p.has_scale) && !units_in_group && !tens_in_group &&
        !teen_in_group) {
      auto after = cur.next_word(*n);
      if (!after || !table.contains(t[*after].lower)) break;
      auto k = table.at(t[*after].lower).kind;
      if (k != Kind::Unit && k != Kind::Teen && k != Kind::Tens) break;
      idx = *after;
      continue;
    }
    if (!table.contains(t[*n].lower)) break;
    idx = *n;
  }
  if (!any) return std::nullopt;
  p.value = total + current;
  p.simple_two_digit = !p.has_scale && !hundred_in_group && p.value >= 10 && p.value <= 99 && !p.ordinal;
  if (p.has_scale && current != 0) p.scale_prefix = 0;  // not a round "N million"
  return p;
}

std::string ordinal_suffix(int64_t v) {
  int64_t h = v % 100;
  if (h >= 11 && h <= 13) return "th";
  switch (v % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

std::string with_commas(int64_t v) {
  std::string s = std::to_string(v);
  if (v < 10000) return s;
  std::string out;
  int n = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (n && n % 3 == 0) out += ',';
    out += *it;
    ++n;
  }
  return {out.rbegin(), out.rend()};
}

std::string render_cardinal(const Parsed& p) {
  if (p.has_scale && p.top_scale >= 1000000 && p.scale_prefix > 0 && p.value == p.scale_prefix * p.top_scale) {
    const char* name = p.top_scale == 1000000 ? "million" : p.top_scale == 1000000000 ? "billion" : "trillion";
    return std::to_string(p.scale_prefix) + " " + name;
  }
  return with_commas(p.value);
}

std::optional<int> digit_word(const std::string& w) {
  static const char* digits[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  for (int d = 0; d < 10; ++d)
    if (w == digits[d]) return d;
  if (w == "oh") return 0;
  return std::nullopt;
}

bool is_meridiem(const std::vector<Token>& t, size_t i) {
  if (i >= t.size() || !t[i].word) return false;
  const std::string& w = t[i].lower;
  return w == "am" || w == "pm" || ((w == "a" || w == "p") && i + 2 < t.size() && t[i + 1].text == "." && t[i + 2].lower == "m");
}

}  // namespace

std::string normalize_english(std::string_view text) {
  std::vector<Token> t = tokenize(text);
  const auto& table = number_words();
  Cursor cur{t};
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    if (!t[i].word) {
      out += t[i].text;
      ++i;
      continue;
    }
    // Optional sign.
    std::string sign;
    size_t start = i;
    if ((t[i].lower == "minus" || t[i].lower == "negative")) {
      auto n = cur.next_word(i);
      if (n && (table.contains(t[*n].lower) && table.at(t[*n].lower).kind != Kind::Hundred)) {
        sign = "-";
        start = *n;
      }
    }
    bool starts_number = table.contains(t[start].lower) || t[start].lower == "a";
    auto parsed = starts_number ? parse_cardinal(t, start) : std::nullopt;
    if (!parsed) {
      out += t[i].text;
      ++i;
      continue;
    }
    Parsed p = *parsed;
    size_t end = p.last;  // last consumed word token
    std::string rendered;

    if (p.ordinal) {
      rendered = sign + std::to_string(p.value) + ordinal_suffix(p.value);
    } else {
      rendered = sign + render_cardinal(p);
      // Decimal: "point" + digit words.
      if (auto n = cur.next_word(end); n && t[*n].lower == "point") {
        std::string digits;
        size_t k = *n;
        size_t last_digit = 0;
        while (auto m = cur.next_word(k)) {
          auto d = digit_word(t[*m].lower);
          if (!d) break;
          digits += static_cast<char>('0' + *d);
          last_digit = *m;
          k = *m;
        }
        if (!digits.empty() && !(p.has_scale && p.scale_prefix > 0 && p.top_scale >= 1000000)) {
          rendered = sign + with_commas(p.value) + "." + digits;
          end = last_digit;
          // "two point five million"
          if (auto s = cur.next_word(end); s && table.contains(t[*s].lower) && table.at(t[*s].lower).kind == Kind::Scale &&
                                           table.at(t[*s].lower).value >= 1000000 && !table.at(t[*s].lower).ordinal) {
            rendered += " " + t[*s].lower;
            end = *s;
          }
        }
      } else if (auto n = cur.next_word(end); n && p.simple_two_digit) {
        // Years: "nineteen eighty four", "twenty twenty", "nineteen oh five".
        if (auto second = parse_cardinal(t, *n); second && second->simple_two_digit) {
          rendered = sign + std::to_string(p.value) + std::to_string(second->value);
          end = second->last;
        } else if (t[*n].lower == "oh") {
          if (auto m = cur.next_word(*n)) {
            auto d = digit_word(t[*m].lower);
            if (d && *d > 0 && table.contains(t[*m].lower)) {
              rendered = sign + std::to_string(p.value) + "0" + std::to_string(*d);
              end = *m;
            }
          }
        }
      } else if (auto n2 = cur.next_word(end); n2 && !p.has_scale && p.value >= 1 && p.value <= 12 && sign.empty()) {
        // Clock times: "three thirty pm", "ten oh five am".
        std::optional<int64_t> minutes;
        size_t mend = 0;
        if (t[*n2].lower == "oh") {
          if (auto m = cur.next_word(*n2); m && digit_word(t[*m].lower) && *digit_word(t[*m].lower) > 0) {
            minutes = *digit_word(t[*m].lower);
            mend = *m;
          }
        } else if (auto second = parse_cardinal(t, *n2); second && second->simple_two_digit && second->value <= 59) {
          minutes = second->value;
          mend = second->last;
        }
        if (minutes && mend + 1 < t.size() && joins(t[mend + 1].text) && is_meridiem(t, mend + 2)) {
          char buf[48];
          std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(p.value), static_cast<long long>(*minutes));
          rendered = buf;
          end = mend;
        }
      }
      // "and a half" / "and a quarter"
      if (auto n = cur.next_word(end); n && t[*n].lower == "and") {
        if (auto a = cur.next_word(*n); a && t[*a].lower == "a") {
          if (auto f = cur.next_word(*a); f && (t[*f].lower == "half" || t[*f].lower == "quarter") &&
                                          rendered.find('.') == std::string::npos && rendered.find(' ') == std::string::npos &&
                                          rendered.find(':') == std::string::npos) {
            rendered += t[*f].lower == "half" ? ".5" : ".25";
            end = *f;
          }
        }
      }
      // Money and percentages.
      if (auto n = cur.next_word(end)) {
        const std::string& unit = t[*n].lower;
        auto currency = [&](const char* symbol) {
          // "five dollars and fifty cents"
          std::string cents;
          size_t cend = *n;
          if (auto a = cur.next_word(*n); a && t[*a].lower == "and") {
            if (auto c = cur.next_word(*a)) {
              if (auto cp = parse_cardinal(t, *c); cp && !cp->ordinal && cp->value < 100) {
                if (auto cw = cur.next_word(cp->last); cw && (t[*cw].lower == "cents" || t[*cw].lower == "cent")) {
                  char buf[48];
                  std::snprintf(buf, sizeof buf, ".%02lld", static_cast<long long>(cp->value));
                  cents = buf;
                  cend = *cw;
                }
              }
            }
          }
          if (rendered.find(':') != std::string::npos) return;
          rendered = sign + std::string(symbol) + rendered.substr(sign.size()) + cents;
          end = cend;
        };
        if (unit == "dollar" || unit == "dollars" || unit == "buck" || unit == "bucks") {
          currency("$");
        } else if (unit == "euro" || unit == "euros") {
          currency("\u20AC");
        } else if (unit == "pound" || unit == "pounds") {
          // "pounds" is also a weight; only convert with a currency context of cents/pence absent — keep as measure.
        } else if (unit == "percent" && rendered.find(':') == std::string::npos) {
          rendered += "%";
          end = *n;
        }
      }
    }

    // Emit: anything before the number start (sign word consumed), then the rendering.
    (void)start;
    out += rendered;
    i = end + 1;
  }
  // "$ 5" -> "$5": a currency sign followed by blanks and a digit.
  std::string collapsed;
  for (size_t k = 0; k < out.size(); ++k) {
    collapsed += out[k];
    auto is_currency_at = [&](size_t pos) {
      static const std::string_view signs[] = {"$", "\u00A3", "\u00A5", "\u20B9", "\u20AC"};
      for (auto s : signs)
        if (pos + 1 >= s.size() && out.compare(pos + 1 - s.size(), s.size(), s) == 0) return true;
      return false;
    };
    if (is_currency_at(k)) {
      size_t m = k + 1;
      while (m < out.size() && out[m] == ' ') ++m;
      if (m > k + 1 && m < out.size() && out[m] >= '0' && out[m] <= '9') k = m - 1;
    }
  }
  return collapsed;
}

}  // namespace murmex::itn
