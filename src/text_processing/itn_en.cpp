#include "text_processing/itn_en.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "text_processing/postprocess_vocab.h"

// A small grammar in four layers:
//   tokens        words (ASCII letters, inner apostrophes) and the separators between them
//   number phrases small numbers (0-99), cardinals, digits after "point"
//   values        readings of one phrase: a clock time, a decimal or cardinal, a year,
//                 "one twenty three" hundreds; then money and percent around them
//   rendering     digits, ordinal suffixes, thousands commas, "2 million"
// The driver tries the readings at each word and keeps the first whose phrase is not
// followed by another number word; a run with no such reading keeps all its words.

namespace murmex::itn {

namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// ---------------------------------------------------------------- vocabulary

enum class Kind { Digit, Teen, Tens, Hundred, Scale, Dozen };

struct NumWord {
  std::string_view word;
  Kind kind;
  int64_t value;
  bool ordinal;
};

constexpr NumWord kNumberWords[] = {
    {"zero", Kind::Digit, 0, false},          {"one", Kind::Digit, 1, false},
    {"two", Kind::Digit, 2, false},           {"three", Kind::Digit, 3, false},
    {"four", Kind::Digit, 4, false},          {"five", Kind::Digit, 5, false},
    {"six", Kind::Digit, 6, false},           {"seven", Kind::Digit, 7, false},
    {"eight", Kind::Digit, 8, false},         {"nine", Kind::Digit, 9, false},
    {"ten", Kind::Teen, 10, false},           {"eleven", Kind::Teen, 11, false},
    {"twelve", Kind::Teen, 12, false},        {"thirteen", Kind::Teen, 13, false},
    {"fourteen", Kind::Teen, 14, false},      {"fifteen", Kind::Teen, 15, false},
    {"sixteen", Kind::Teen, 16, false},       {"seventeen", Kind::Teen, 17, false},
    {"eighteen", Kind::Teen, 18, false},      {"nineteen", Kind::Teen, 19, false},
    {"twenty", Kind::Tens, 20, false},        {"thirty", Kind::Tens, 30, false},
    {"forty", Kind::Tens, 40, false},         {"fifty", Kind::Tens, 50, false},
    {"sixty", Kind::Tens, 60, false},         {"seventy", Kind::Tens, 70, false},
    {"eighty", Kind::Tens, 80, false},        {"ninety", Kind::Tens, 90, false},
    {"hundred", Kind::Hundred, 100, false},   {"thousand", Kind::Scale, 1000, false},
    {"million", Kind::Scale, 1000000, false}, {"billion", Kind::Scale, 1000000000, false},
    {"trillion", Kind::Scale, 1000000000000, false}, {"dozen", Kind::Dozen, 12, false},
    {"first", Kind::Digit, 1, true},          {"second", Kind::Digit, 2, true},
    {"third", Kind::Digit, 3, true},          {"fourth", Kind::Digit, 4, true},
    {"fifth", Kind::Digit, 5, true},          {"sixth", Kind::Digit, 6, true},
    {"seventh", Kind::Digit, 7, true},        {"eighth", Kind::Digit, 8, true},
    {"ninth", Kind::Digit, 9, true},          {"tenth", Kind::Teen, 10, true},
    {"eleventh", Kind::Teen, 11, true},       {"twelfth", Kind::Teen, 12, true},
    {"thirteenth", Kind::Teen, 13, true},     {"fourteenth", Kind::Teen, 14, true},
    {"fifteenth", Kind::Teen, 15, true},      {"sixteenth", Kind::Teen, 16, true},
    {"seventeenth", Kind::Teen, 17, true},    {"eighteenth", Kind::Teen, 18, true},
    {"nineteenth", Kind::Teen, 19, true},     {"twentieth", Kind::Tens, 20, true},
    {"thirtieth", Kind::Tens, 30, true},      {"fortieth", Kind::Tens, 40, true},
    {"fiftieth", Kind::Tens, 50, true},       {"sixtieth", Kind::Tens, 60, true},
    {"seventieth", Kind::Tens, 70, true},     {"eightieth", Kind::Tens, 80, true},
    {"ninetieth", Kind::Tens, 90, true},      {"hundredth", Kind::Hundred, 100, true},
    {"thousandth", Kind::Scale, 1000, true},  {"millionth", Kind::Scale, 1000000, true},
};

const NumWord* number_word(std::string_view w) {
  for (const auto& n : kNumberWords)
    if (n.word == w) return &n;
  return nullptr;
}

bool is_oclock(std::string_view w) { return w == "o'clock" || w == "o\xE2\x80\x99" "clock"; }
bool is_range_word(std::string_view w) { return w == "from" || w == "between"; }
bool is_month(std::string_view w) {
  return one_of(w, {"january", "february", "march", "april", "may", "june", "july", "august", "september",
                    "october", "november", "december"});
}

struct Currency {
  std::string_view sign;
  bool is_currency = false;
};

Currency currency_of(std::string_view w) {
  if (one_of(w, {"dollar", "dollars", "buck", "bucks"})) return {"$", true};
  if (one_of(w, {"euro", "euros"})) return {"\xE2\x82\xAC", true};
  return {};
}

// Words after a number that make it a quantity rather than a clock time.
bool is_quantity_word(std::string_view w) { return is_unit_word(w) || w == "times"; }

// ---------------------------------------------------------------- tokens

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of an apostrophe at s[i] that sits inside a word ("o'clock", "o’clock"), else 0.
size_t inner_apostrophe(std::string_view s, size_t i) {
  size_t len = s.compare(i, 1, "'") == 0 ? 1 : s.compare(i, 3, "\xE2\x80\x99") == 0 ? 3 : 0;
  if (len == 0 || i + len >= s.size() || !is_letter(s[i + len])) return 0;
  return len;
}

struct Token {
  std::string text;
  bool word = false;
  std::string lower;
};

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    Token t;
    t.word = is_letter(s[i]);
    if (t.word) {
      for (;;) {
        if (j < s.size() && is_letter(s[j])) {
          ++j;
        } else if (size_t a = j < s.size() ? inner_apostrophe(s, j) : 0) {
          j += a;
        } else {
          break;
        }
      }
    } else {
      while (j < s.size() && !is_letter(s[j])) ++j;
    }
    t.text = std::string(s.substr(i, j - i));
    if (t.word)
      for (char c : t.text) t.lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

bool joins(std::string_view sep) {
  return !sep.empty() && std::all_of(sep.begin(), sep.end(), [](char c) { return c == ' ' || c == '\t' || c == '-'; });
}

// The words of a token list with the question every rule asks: does word i run on into word i + 1?
struct Words {
  const std::vector<Token>& tokens;
  std::vector<size_t> at;  // token index of each word

  explicit Words(const std::vector<Token>& t) : tokens(t) {
    for (size_t k = 0; k < t.size(); ++k)
      if (t[k].word) at.push_back(k);
  }
  size_t size() const { return at.size(); }
  std::string_view lower(size_t i) const { return i < at.size() ? std::string_view(tokens[at[i]].lower) : ""; }
  bool is(size_t i, std::string_view w) const { return lower(i) == w; }
  // Text after word i up to the next word or the end (empty when the text ends with word i).
  std::string_view sep_after(size_t i) const {
    if (i >= at.size() || at[i] + 1 >= tokens.size()) return "";
    return tokens[at[i] + 1].text;
  }
  std::string_view sep_before(size_t i) const {
    if (i >= at.size() || at[i] == 0) return "";
    return tokens[at[i] - 1].text;
  }
  bool joined(size_t i) const { return i + 1 < at.size() && joins(sep_after(i)); }
  const NumWord* num(size_t i) const { return number_word(lower(i)); }
  // Word i + 1 when it follows word i with a joining separator.
  bool next_is(size_t i, std::string_view w) const { return joined(i) && is(i + 1, w); }
};

// ---------------------------------------------------------------- number phrases

struct Num {
  int64_t value = 0;
  size_t end = 0;  // one past the last word
  bool ordinal = false;
  int64_t round_scale = 0;  // "two million": rendered "2 million"
};

// small := digit | teen | tens [digit], 0..99, possibly ending in an ordinal.
std::optional<Num> parse_small(const Words& w, size_t i) {
  const NumWord* n = w.num(i);
  if (!n || n->kind == Kind::Hundred || n->kind == Kind::Scale || n->kind == Kind::Dozen) return std::nullopt;
  Num out{n->value, i + 1, n->ordinal, 0};
  if (n->kind == Kind::Tens && !n->ordinal && w.joined(i)) {
    const NumWord* d = w.num(i + 1);
    if (d && d->kind == Kind::Digit && d->value > 0) out = {n->value + d->value, i + 2, d->ordinal, 0};
  }
  return out;
}

std::optional<Num> parse_plain_small(const Words& w, size_t i, int64_t lo, int64_t hi) {
  auto n = parse_small(w, i);
  if (!n || n->ordinal || n->value < lo || n->value > hi) return std::nullopt;
  return n;
}

// One digit said as a word; "oh" and "o" count only where zero_words allows.
std::optional<int> digit_at(const Words& w, size_t i, bool zero_words) {
  if (zero_words && is_zero_word(w.lower(i))) return 0;
  const NumWord* n = w.num(i);
  if (n && n->kind == Kind::Digit && !n->ordinal) return static_cast<int>(n->value);
  return std::nullopt;
}

// "and" inside a number ("hundred and five", "thousand and two"): the index where the
// next part starts, skipping the "and" when one stands there.
size_t skip_and(const Words& w, size_t j) { return w.is(j, "and") && w.joined(j) ? j + 1 : j; }

// cardinal := group (scale group?)* with falling scales, where
// group := small [hundred [and small]] [dozen] | "a" (hundred | scale | dozen) …
std::optional<Num> parse_cardinal(const Words& w, size_t i) {
  Num out;
  int64_t total = 0, last_scale = INT64_MAX;
  size_t j = i;
  bool a_prefix = false;
  if (w.is(i, "a") && w.joined(i)) {
    const NumWord* n = w.num(i + 1);
    if (!n || n->ordinal || (n->kind != Kind::Hundred && n->kind != Kind::Scale && n->kind != Kind::Dozen))
      return std::nullopt;
    a_prefix = true;
  }
  for (bool first = true;; first = false) {
    int64_t group;
    if (first && a_prefix) {
      group = 1;
      j = i + 1;
    } else {
      auto s = parse_small(w, j);
      if (!s) return std::nullopt;
      group = s->value;
      j = s->end;
      if (s->ordinal) {
        out = {total + group, j, true, 0};
        return out;
      }
    }
    auto word_kind = [&](size_t k) -> const NumWord* { return w.joined(k - 1) ? w.num(k) : nullptr; };
    if (const NumWord* h = word_kind(j); h && h->kind == Kind::Hundred && group >= 1 && group <= 99) {
      group *= 100;
      ++j;
      if (h->ordinal) return Num{total + group, j, true, 0};
      size_t k = w.joined(j - 1) ? skip_and(w, j) : j;
      if (w.joined(k - 1) && k < w.size()) {
        if (auto s = parse_small(w, k); s && s->value > 0) {
          group += s->value;
          j = s->end;
          if (s->ordinal) return Num{total + group, j, true, 0};
        }
      }
    }
    if (const NumWord* d = word_kind(j); d && d->kind == Kind::Dozen && group >= 1 && group <= 99) {
      group *= 12;
      ++j;
    }
    const NumWord* sc = word_kind(j);
    if (!sc || sc->kind != Kind::Scale || sc->value >= last_scale || group == 0) {
      total += group;
      break;
    }
    if (total == 0 && !sc->ordinal && sc->value >= 1000000) out.round_scale = sc->value;
    total += group * sc->value;
    last_scale = sc->value;
    ++j;
    if (sc->ordinal) return Num{total, j, true, 0};
    size_t k = w.joined(j - 1) ? skip_and(w, j) : j;
    if (!(w.joined(k - 1) && k < w.size() && parse_small(w, k))) break;
    j = k;
  }
  out.value = total;
  out.end = j;
  if (out.round_scale && total % out.round_scale != 0) out.round_scale = 0;
  return out;
}

// Digits after "point": digit words ("o"/"oh" are zero here), or a two-digit number said whole.
std::optional<std::pair<std::string, size_t>> parse_fraction(const Words& w, size_t point) {
  std::string digits;
  size_t j = point + 1;
  while (w.joined(j - 1) && j < w.size()) {
    if (auto d = digit_at(w, j, true)) {
      digits += static_cast<char>('0' + *d);
      ++j;
    } else if (auto s = parse_plain_small(w, j, 10, 99)) {
      digits += std::to_string(s->value);
      j = s->end;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  return std::make_pair(digits, j);
}

// ---------------------------------------------------------------- rendering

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
  for (size_t k = 0; k < s.size(); ++k) {
    if (k && (s.size() - k) % 3 == 0) out += ',';
    out += s[k];
  }
  return out;
}

std::string_view scale_name(int64_t scale) {
  return scale == 1000000 ? "million" : scale == 1000000000 ? "billion" : "trillion";
}

std::string render_cardinal(const Num& n) {
  if (n.ordinal) return std::to_string(n.value) + ordinal_suffix(n.value);
  if (n.round_scale) return std::to_string(n.value / n.round_scale) + " " + std::string(scale_name(n.round_scale));
  return with_commas(n.value);
}

std::string render_clock(int64_t hour, int64_t minutes) {
  std::string mm = std::to_string(minutes);
  return std::to_string(hour) + ":" + (mm.size() < 2 ? "0" : "") + mm;
}

// ---------------------------------------------------------------- values

struct Reading {
  std::string text;
  size_t end = 0;            // one past the last word
  bool eat_period = false;   // the "." of a consumed "a.m." goes with it
  bool numeric = true;       // money and percent may wrap it
};

// am / pm after word index j: "am", "a m", "a.m." (one form out: "am").
std::optional<Reading> parse_meridiem(const Words& w, size_t j) {
  std::string_view first = w.lower(j);
  if (is_meridiem_word(first)) return Reading{std::string(first), j + 1};
  if ((first != "a" && first != "p") || !w.is(j + 1, "m")) return std::nullopt;
  std::string_view sep = w.sep_after(j);
  if (!joins(sep) && sep != ".") return std::nullopt;
  Reading r{std::string(first) + "m", j + 2};
  if (sep == ".") {
    // "a.m." mid-sentence loses its period; before a capital it still ends the sentence.
    std::string_view after = w.sep_after(j + 1);
    bool sentence_end = after.size() > 1 && after[0] == '.' &&
                        std::all_of(after.begin() + 1, after.end(), [](char c) { return c == ' '; }) &&
                        j + 2 < w.size() && w.tokens[w.at[j + 2]].text[0] >= 'A' &&
                        w.tokens[w.at[j + 2]].text[0] <= 'Z';
    r.eat_period = !after.empty() && after[0] == '.' && !sentence_end;
  }
  return r;
}

struct Context {
  bool time = false;   // "at", "by", … right before
  bool range = false;  // "from", "between" right before
  bool month = false;  // a month name right before
};

bool quantity_follows(const Words& w, size_t end) { return w.joined(end - 1) && is_quantity_word(w.lower(end)); }

// Clock times: "ten thirty am", "at eight thirty", "ten oh five", "quarter past one",
// "ten to eleven", "five pm", "five o'clock".
std::optional<Reading> read_clock(const Words& w, size_t i, Context ctx) {
  auto finish = [&](int64_t hour, int64_t minutes, size_t end) -> std::optional<Reading> {
    if (quantity_follows(w, end)) return std::nullopt;
    std::string text = render_clock(hour, minutes);
    auto mer = w.joined(end - 1) ? parse_meridiem(w, end) : std::nullopt;
    if (mer && (hour < 1 || hour > 12)) return std::nullopt;
    if (mer)
      return Reading{text + " " + mer->text, mer->end, mer->eat_period, false};
    return Reading{std::move(text), end, false, false};
  };

  // minutes (past | to) hour
  size_t j = i;
  if (w.is(j, "a") && w.next_is(j, "quarter")) ++j;
  std::optional<int64_t> minutes;
  bool said_as_word = true;
  if (w.is(j, "quarter")) {
    minutes = 15, ++j;
  } else if (w.is(j, "half")) {
    minutes = 30, ++j;
  } else if (auto m = parse_plain_small(w, j, 1, 29)) {
    minutes = m->value, j = m->end, said_as_word = false;
  }
  if (minutes && w.joined(j - 1) && (w.is(j, "past") || (w.is(j, "to") && *minutes != 30)) && w.joined(j)) {
    bool past = w.is(j, "past");
    auto h = parse_plain_small(w, j + 1, 1, 12);
    size_t end = h ? h->end : 0;
    bool oclock = h && w.joined(end - 1) && is_oclock(w.lower(end));
    if (oclock) ++end;
    // "ten to eleven" is a time when something says so or nothing follows; "from ten to eleven" is a range.
    bool clock = said_as_word || (!ctx.range && (past || ctx.time || oclock || !w.joined(end - 1) ||
                                                 (w.joined(end - 1) && parse_meridiem(w, end))));
    if (h && clock) {
      int64_t hour = past ? h->value : (h->value == 1 ? 12 : h->value - 1);
      if (auto r = finish(hour, past ? *minutes : 60 - *minutes, end)) return r;
    }
  }

  // hour [minutes]
  auto hour = parse_plain_small(w, i, 0, 23);
  if (!hour) return std::nullopt;
  j = hour->end;
  if (!w.joined(j - 1)) return std::nullopt;
  if (is_zero_word(w.lower(j)) && w.joined(j)) {
    if (auto d = digit_at(w, j + 1, false); d && *d > 0 && hour->value >= 1 && hour->value <= 12)
      return finish(hour->value, *d, j + 2);
  }
  if (auto m = parse_plain_small(w, j, 10, 59)) {
    bool twelve_hour = hour->value >= 1 && hour->value <= 12;
    std::optional<Reading> mer = w.joined(m->end - 1) ? parse_meridiem(w, m->end) : std::nullopt;
    if ((mer && twelve_hour) || ctx.time) return finish(hour->value, m->value, m->end);
    return std::nullopt;
  }
  if (hour->value < 1 || hour->value > 12) return std::nullopt;
  if (is_oclock(w.lower(j))) return Reading{std::to_string(hour->value) + " o'clock", j + 1, false, false};
  if (auto mer = parse_meridiem(w, j))
    return Reading{std::to_string(hour->value) + " " + mer->text, mer->end, mer->eat_period, false};
  return std::nullopt;
}

// Cardinals, ordinals and decimals: "one hundred and five", "twenty first",
// "eighteen point three o five", "point zero two", "two point five million", "two and a half".
std::optional<Reading> read_number(const Words& w, size_t i) {
  if (w.is(i, "point") && w.joined(i)) {
    // "point five", "point oh five"; a bare "point oh" is more likely speech than a number.
    auto f = parse_fraction(w, i);
    if (!f || (f->first.find_first_not_of('0') == std::string::npos && !w.num(i + 1))) return std::nullopt;
    return Reading{"0." + f->first, f->second};
  }
  auto n = parse_cardinal(w, i);
  if (!n) return std::nullopt;
  Reading r{render_cardinal(*n), n->end, false, !n->ordinal};
  if (n->ordinal || n->round_scale || !w.joined(n->end - 1)) return r;
  size_t j = n->end;
  if (w.is(j, "point") && w.joined(j)) {
    auto f = parse_fraction(w, j);
    if (!f) return r;
    r = {with_commas(n->value) + "." + f->first, f->second};
    if (const NumWord* sc = w.joined(r.end - 1) ? w.num(r.end) : nullptr;
        sc && sc->kind == Kind::Scale && !sc->ordinal && sc->value >= 1000000) {
      r.text += " " + std::string(sc->word);
      ++r.end;
    }
    return r;
  }
  if (w.is(j, "and") && w.next_is(j, "a") && w.joined(j + 1) && (w.is(j + 2, "half") || w.is(j + 2, "quarter"))) {
    r.text += w.is(j + 2, "half") ? ".5" : ".25";
    r.end = j + 3;
  }
  return r;
}

// Years: "nineteen eighty four", "twenty twenty", "nineteen oh five" (the first half 11..20).
std::optional<Reading> read_year(const Words& w, size_t i) {
  auto century = parse_plain_small(w, i, 11, 20);
  if (!century || century->end != i + 1 || !w.joined(i)) return std::nullopt;
  size_t j = i + 1;
  if (is_zero_word(w.lower(j)) && w.joined(j)) {
    if (auto d = digit_at(w, j + 1, false); d && *d > 0)
      return Reading{std::to_string(century->value * 100 + *d), j + 2};
    return std::nullopt;
  }
  if (auto rest = parse_plain_small(w, j, 10, 99))
    return Reading{std::to_string(century->value * 100 + rest->value), rest->end};
  return std::nullopt;
}

// A day and a year after a month name: "July fourth nineteen seventy six" -> "July 4th, 1976".
std::optional<Reading> read_date(const Words& w, size_t i, Context ctx) {
  auto day = ctx.month ? parse_small(w, i) : std::nullopt;
  if (!day || day->value < 1 || day->value > 31 || !w.joined(day->end - 1)) return std::nullopt;
  std::optional<Reading> year = read_year(w, day->end);
  if (!year) {
    auto n = parse_cardinal(w, day->end);
    if (!n || n->ordinal || n->value < 1000 || n->value > 2999) return std::nullopt;
    year = Reading{std::to_string(n->value), n->end};
  }
  std::string text = std::to_string(day->value) + (day->ordinal ? ordinal_suffix(day->value) : "");
  return Reading{text + ", " + year->text, year->end, false, false};
}

// Hundreds said without "hundred": "one twenty three" -> 123, "two oh one" -> 201.
std::optional<Reading> read_spoken_hundreds(const Words& w, size_t i) {
  auto head = parse_plain_small(w, i, 1, 9);
  if (!head || !w.joined(i)) return std::nullopt;
  size_t j = head->end;
  if (is_zero_word(w.lower(j)) && w.joined(j)) {
    if (auto d = digit_at(w, j + 1, false); d && *d > 0)
      return Reading{std::to_string(head->value * 100 + *d), j + 2};
    return std::nullopt;
  }
  if (auto rest = parse_plain_small(w, j, 10, 99))
    return Reading{std::to_string(head->value * 100 + rest->value), rest->end};
  return std::nullopt;
}

// Money and percent around a number: "$75.63", "€20", "5%". The sign is left out when
// the speaker already typed it before the number.
Reading with_unit(const Words& w, Reading r, std::string_view typed_sign) {
  if (!r.numeric || !w.joined(r.end - 1)) return r;
  std::string_view unit = w.lower(r.end);
  if (unit == "percent") {
    r.text += "%";
    ++r.end;
    return r;
  }
  Currency cur = currency_of(unit);
  if (!cur.is_currency) return r;
  size_t end = r.end + 1;
  std::string cents;
  bool whole = r.text.find_first_of(". ") == std::string::npos;
  if (whole && w.joined(end - 1)) {
    size_t k = w.is(end, "and") ? end + 1 : end;
    bool said_and = k != end;
    if (auto c = (!said_and || w.joined(end)) ? parse_plain_small(w, k, 1, 99) : std::nullopt) {
      bool cents_word = w.joined(c->end - 1) && (w.is(c->end, "cents") || w.is(c->end, "cent"));
      if (cents_word || (!said_and && c->value >= 10)) {
        cents = (c->value < 10 ? ".0" : ".") + std::to_string(c->value);
        end = c->end + (cents_word ? 1 : 0);
      }
    }
  }
  r.text = (typed_sign == cur.sign ? "" : std::string(cur.sign)) + r.text + cents;
  r.end = end;
  return r;
}

// ---------------------------------------------------------------- driver

// Words that carry a run of number words on: number words, "half", "quarter", and
// "oh" or "point" before a number word. Returns how many words the step takes, 0 for none.
size_t number_step(const Words& w, size_t e) {
  if (w.num(e) || w.is(e, "half") || w.is(e, "quarter")) return 1;
  std::string_view word = w.lower(e);
  if (!w.joined(e)) return 0;
  if (word == "point") return w.num(e + 1) || is_zero_word(w.lower(e + 1)) ? 2 : 0;
  return is_zero_word(word) && w.num(e + 1) ? 2 : 0;
}

// Does the phrase that ends before word e run on into more number words?
bool runs_on(const Words& w, size_t e) { return e > 0 && w.joined(e - 1) && number_step(w, e) > 0; }

// The currency sign the speaker put right before word i ("$five", "$ five"), if any.
std::string_view typed_sign_before(const Words& w, size_t i) {
  std::string_view sep = w.sep_before(i);
  while (!sep.empty() && sep.back() == ' ') sep.remove_suffix(1);
  for (std::string_view sign : {"$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5", "\xE2\x82\xB9"})
    if (sep.size() >= sign.size() && sep.substr(sep.size() - sign.size()) == sign) return sign;
  return "";
}

Context context_before(const Words& w, size_t i) {
  if (i == 0 || !w.joined(i - 1)) return {};
  std::string_view prev = w.lower(i - 1);
  return {is_time_context_word(prev), is_range_word(prev), is_month(prev)};
}

std::optional<Reading> read_at(const Words& w, size_t i) {
  std::string sign;
  size_t start = i;
  if ((w.is(i, "minus") || w.is(i, "negative")) && w.joined(i) && (w.num(i + 1) || w.is(i + 1, "point"))) {
    sign = "-";
    start = i + 1;
  }
  std::string_view typed = typed_sign_before(w, i);
  using Reader = std::function<std::optional<Reading>(const Words&, size_t)>;
  Context ctx = context_before(w, i);
  const Reader readers[] = {
      [&](const Words& ws, size_t k) { return sign.empty() ? read_clock(ws, k, ctx) : std::nullopt; },
      [&](const Words& ws, size_t k) { return sign.empty() ? read_date(ws, k, ctx) : std::nullopt; },
      read_number, read_year, read_spoken_hundreds};
  for (const auto& read : readers) {
    auto r = read(w, start);
    if (!r || runs_on(w, r->end) || (!sign.empty() && !r->numeric)) continue;
    Reading out = with_unit(w, std::move(*r), typed);
    out.text = sign + out.text;
    return out;
  }
  return std::nullopt;
}

// One past the last word of the run of number words that starts at word i.
size_t run_end(const Words& w, size_t i) {
  size_t j = i + number_step(w, i);
  while (runs_on(w, j)) j += number_step(w, j);
  return j;
}

}  // namespace

bool is_zero_word(std::string_view w) { return w == "oh" || w == "o"; }
bool is_ordinal_scale_word(std::string_view w) { return one_of(w, {"hundredth", "thousandth", "millionth"}); }
bool is_clock_minutes_word(std::string_view w) { return one_of(w, {"quarter", "half", "five", "ten", "twenty"}); }
bool is_meridiem_word(std::string_view w) { return w == "am" || w == "pm"; }
bool is_time_context_word(std::string_view w) { return one_of(w, {"at", "by", "until", "till", "around"}); }

std::string normalize_english(std::string_view text) {
  std::vector<Token> tokens = tokenize(text);
  Words w(tokens);
  std::string out;
  size_t emitted = 0;  // tokens before this index are in `out`
  auto emit_until = [&](size_t tok) {
    for (; emitted < tok; ++emitted) out += tokens[emitted].text;
  };
  for (size_t i = 0; i < w.size();) {
    emit_until(w.at[i]);
    if (auto r = read_at(w, i)) {
      // "$ five" -> "$5": the blank between a typed sign and the number goes.
      if (!typed_sign_before(w, i).empty())
        while (!out.empty() && out.back() == ' ') out.pop_back();
      out += r->text;
      emitted = w.at[r->end - 1] + 1;
      if (r->eat_period && emitted < tokens.size()) {
        out += tokens[emitted].text.substr(1);
        ++emitted;
      }
      i = r->end;
    } else if (number_step(w, i) > 0) {
      i = run_end(w, i);  // no single value: the whole run keeps its words
    } else {
      ++i;
    }
  }
  emit_until(tokens.size());
  return out;
}

}  // namespace murmex::itn
