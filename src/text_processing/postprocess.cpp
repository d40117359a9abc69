/*
 * Takes one raw transcript through a fixed chain of text edits and reports what each step changed.
 * The order is spacing repair, learned corrections, custom hotwords, glossary mappings, optional
 * filler removal, a second spacing repair, removal of one final period and, last, optional
 * conversion of spoken numbers. The replacement steps therefore match against number words and not
 * against digits made from them. The steps defined here decode UTF-8 to code points before they
 * look at characters. They share no state beyond the string handed from one to the next and the
 * counters in the result.
 */
#include "text_processing/postprocess.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "correction_learning/hotwords.h"
#include "correction_learning/store.h"
#include "logging/log.h"
#include "text_processing/itn_en.h"
#include "text_processing/postprocess_vocab.h"
#include "utils/unicode.h"

namespace murmex {

namespace {
// A space directly before one of these is dropped. Opening brackets are not listed, so "f (x)"
// keeps its space.
constexpr char32_t kNoSpaceBefore[] = {U'!', U')', U',', U'.', U':', U';', U'?', U']', U'}', 0xFF01,
                                       0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F, 0x3001, 0x3002, 0x300D, 0x300F, 0x3011};
// Of the ASCII marks only opening brackets stand here, so the space in "yes, no" survives. With
// the ASCII comma added, the words would end up as "yes,no".
constexpr char32_t kNoSpaceAfter[] = {U'(',    U'[',    U'{',    0xFF01, 0xFF08, 0xFF0C, 0xFF1A,
                                      0xFF1B, 0xFF1F, 0x3001, 0x3002, 0x300C, 0x300E, 0x3010};
constexpr char32_t kCurrency[] = {U'$', 0x00A3, 0x00A5, 0x20B9, 0x20AC};

template <size_t N>
bool contains(const char32_t (&table)[N], char32_t c) {
  return std::find(std::begin(table), std::end(table), c) != std::end(table);
}

// One hit from these ranges anywhere in a transcript switches the number stage off for the whole
// text, mixed-language sentences included.
bool is_east_asian(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Expects lower case without surrounding punctuation. The match is exact, so a longer drawl such
// as "ummmm" is not recognised.
bool is_filler(std::string_view w) {
  static constexpr std::string_view kFillers[] = {"um", "umm", "ummm", "uh",  "uhh", "uhhh", "uhm", "er",  "err",
                                                  "erm", "ah", "ahh",  "eh",  "ehh", "hmm", "hmmm", "mm", "mmm"};
  return std::find(std::begin(kFillers), std::end(kFillers), w) != std::end(kFillers);
}

// The steady clock ignores changes of the system time, so the difference cannot turn negative and
// become a huge unsigned number.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
}  // namespace

bool is_sentence_period(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF61 || c == 0xFF0E; }
bool is_no_space_before_punctuation(char32_t c) { return contains(kNoSpaceBefore, c); }
bool is_no_space_after_char(char32_t c) { return contains(kNoSpaceAfter, c); }

// The second pass relies on the first having left single spaces, so one neighbour on each side
// tells it enough; the third looks at the start of the finished text. " hello ,world" becomes
// "hello, world". The flag says whether the result differs from the input.
std::pair<std::string, bool> normalize_transcript_text(std::string_view text) {
  std::u32string in = unicode::decode(text);
  // 1. White space.
  std::u32string ws;
  bool pending_space = false;
  for (char32_t c : in) {
    if (unicode::is_whitespace(c)) {
      // A space is only remembered here and written once another character follows, so trailing
      // white space vanishes. The empty check drops leading white space.
      pending_space = !ws.empty();
      continue;
    }
    if (pending_space) ws += U' ';
    pending_space = false;
    ws += c;
  }
  // 2. Spacing around punctuation.
  std::u32string out;
  for (size_t i = 0; i < ws.size(); ++i) {
    char32_t c = ws[i];
    // Neighbours come from the input of this pass and not from out, so a space dropped or added
    // earlier does not affect the tests. Zero marks the edges of the text.
    char32_t prev = i > 0 ? ws[i - 1] : 0;
    char32_t next = i + 1 < ws.size() ? ws[i + 1] : 0;
    if (c == U' ' && ((next && is_no_space_before_punctuation(next)) || (prev && is_no_space_after_char(prev)))) continue;
    out += c;
    if ((c == U'!' || c == U',' || c == U':' || c == U';' || c == U'?') && next && unicode::is_ascii_alnum(next)) {
      // Keeps "1,000" and "10:30" whole, while "3,four" becomes "3, four". The period is not among
      // the marks tested above, so "3.5" is left alone as well.
      bool digit_sep = (c == U',' || c == U':') && prev && unicode::is_ascii_digit(prev) && unicode::is_ascii_digit(next);
      if (!digit_sep) out += U' ';
    }
  }
  // 3. Leading periods.
  if (!out.empty() && is_sentence_period(out[0])) {
    // Periods and the white space between them go together, so "... so" becomes "so" and a text of
    // periods alone becomes empty.
    size_t k = 0;
    while (k < out.size() && (is_sentence_period(out[k]) || unicode::is_whitespace(out[k]))) ++k;
    out.erase(0, k);
  }
  std::string result = unicode::encode(out);
  bool changed = result != text;
  return {std::move(result), changed};
}

// Takes off one period only, so "wait..." becomes "wait..". White space after the period goes with
// it; without a period the text comes back untouched, trailing white space included.
std::pair<std::string, bool> strip_trailing_sentence_period(std::string_view text) {
  std::u32string t = unicode::decode(text);
  size_t e = t.size();
  while (e > 0 && unicode::is_whitespace(t[e - 1])) --e;
  if (e > 0 && is_sentence_period(t[e - 1])) return {unicode::encode(std::u32string_view(t).substr(0, e - 1)), true};
  return {std::string(text), false};
}

// Splits on white space and drops a word when the part between its leading and trailing ASCII
// punctuation is a filler. That punctuation goes too: "Um, yes" becomes "yes". A text of fillers
// alone gives an empty string.
std::pair<std::string, uint64_t> remove_filler_words(std::string_view text) {
  std::u32string t = unicode::decode(text);
  std::vector<std::u32string> words;
  std::u32string cur;
  for (char32_t c : t) {
    if (unicode::is_whitespace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is reset before it collects the next
      // word.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::vector<std::u32string> kept;
  uint64_t removed = 0;
  for (auto& w : words) {
    size_t b = 0, e = w.size();
    while (b < e && is_ascii_punct(w[b])) ++b;
    while (e > b && is_ascii_punct(w[e - 1])) --e;
    std::u32string core = w.substr(b, e - b);
    // Punctuation was trimmed at the ends only, so "uh-huh" still has its hyphen here, fails the
    // test and is kept.
    bool letters = !core.empty() && std::all_of(core.begin(), core.end(), unicode::is_ascii_letter);
    if (letters && is_filler(unicode::ascii_lower(unicode::encode(core)))) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(w));
  }
  // Without a hit the input is returned as it was; joining the words again would flatten line
  // breaks and repeated spaces.
  if (removed == 0) return {std::string(text), 0};
  std::u32string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += U' ';
    out += kept[i];
  }
  return {unicode::encode(out), removed};
}

std::pair<std::string, bool> apply_inverse_normalization_stage(std::string_view text) {
  std::u32string t = unicode::decode(text);
  // Gates.
  if (std::any_of(t.begin(), t.end(), is_east_asian)) return {std::string(text), false};
  if (std::none_of(t.begin(), t.end(), unicode::is_ascii_alnum)) return {std::string(text), false};
  {
    // Looks for at least one number word before the costlier work starts. Pieces are runs of ASCII
    // letters, so "twenty-five" is tested as "twenty" and "five"; the last piece has no character
    // after it and is tested behind the loop.
    bool trigger = false;
    std::string piece;
    for (char32_t c : t) {
      if (unicode::is_ascii_letter(c)) {
        piece += static_cast<char>(c);
        continue;
      }
      if (!piece.empty() && is_itn_trigger_word(piece)) trigger = true;
      piece.clear();
    }
    if (!piece.empty() && is_itn_trigger_word(piece)) trigger = true;
    if (!trigger) return {std::string(text), false};
  }
  // Segments.
  std::vector<Seg> segs;
  {
    // Segments alternate strictly between word and separator, and their texts put end to end give
    // the input again, which the rejoining below relies on. cur_word is empty only before the
    // first character.
    std::u32string cur;
    std::optional<bool> cur_word;
    for (char32_t c : t) {
      bool w = unicode::is_ascii_letter(c) || unicode::is_alphabetic(c);
      if (cur_word && *cur_word != w) {
        segs.push_back(seg_of(unicode::encode(cur), *cur_word));
        cur.clear();
      }
      cur_word = w;
      cur += c;
    }
    if (cur_word) segs.push_back(seg_of(unicode::encode(cur), *cur_word));
  }
  std::vector<size_t> words;
  for (size_t i = 0; i < segs.size(); ++i)
    if (segs[i].is_word) words.push_back(i);
  auto sep_after = [&](size_t wi) -> std::optional<std::string> {
    size_t s = words[wi] + 1;
    if (s < segs.size() && !segs[s].is_word) return segs[s].text;
    return std::nullopt;
  };
  // True when only white space or hyphens stand between this word and the next, so "five, six" is
  // two runs of one word each.
  auto joins_after = [&](size_t wi) {
    auto s = sep_after(wi);
    return s && sep_joins_run(*s) && wi + 1 < words.size() && words[wi + 1] == words[wi] + 2;
  };

  auto lower_word = [&](size_t wi) { return wi < words.size() ? unicode::ascii_lower(segs[words[wi]].text) : ""; };
  auto is_number = [&](size_t wi) {
    return wi < words.size() && number_word(segs[words[wi]].text) != NumberWordKind::None;
  };
  // Words the normaliser reads as part of a number phrase although the tables above lack them:
  // "oh five", "one hundredth", "two and a half", "quarter past one", "point five", "five pm",
  // "five o'clock". Counting them keeps a phrase from being split into protected pieces.
  auto connector_length = [&](size_t last) -> size_t {
    // The result is the number of words to add to the run after last, or 0 to end it. "two point
    // oh five" first grows by the 2 words "point oh", then "five" follows as a number; "two and a
    // half" grows by 3.
    std::string next = lower_word(last + 1);
    if (itn::is_ordinal_scale_word(next)) return 1;
    if (!joins_after(last + 1)) return 0;
    // "past" and "to" are everyday words, so they join a run only after a word that can stand for
    // clock minutes.
    bool clock_connector = (next == "past" || next == "to") && itn::is_clock_minutes_word(lower_word(last));
    if ((next == "and" || next == "point" || itn::is_zero_word(next) || clock_connector) && is_number(last + 2))
      return 2;
    if (next == "point" && itn::is_zero_word(lower_word(last + 2))) return 2;
    std::string after = lower_word(last + 3);
    bool fraction = after == "half" || after == "quarter";
    if (next == "and" && lower_word(last + 2) == "a" && joins_after(last + 2) && fraction) return 3;
    return 0;
  };
  // Punctuation cuts "a.m." into "a" and "m" and "o'clock" into "o" and "clock", so these forms
  // are recognised from two words and the separator between them. adjacent has to be tested before
  // *sep is read, because the last word may have no separator.
  auto time_marker_at = [&](size_t wi) {
    std::string w = lower_word(wi);
    if (itn::is_meridiem_word(w)) return true;
    auto sep = sep_after(wi);
    bool adjacent = wi + 1 < words.size() && words[wi + 1] == words[wi] + 2;
    if ((w == "a" || w == "p") && adjacent && (sep_joins_run(*sep) || *sep == ".")) return lower_word(wi + 1) == "m";
    if (w == "o" && adjacent && (*sep == "'" || *sep == "\u2019")) return lower_word(wi + 1) == "clock";
    return false;
  };

  std::vector<size_t> protected_words;
  for (size_t wi = 0; wi < words.size();) {
    if (!is_number(wi)) {
      ++wi;
      continue;
    }
    // count goes up once per connector, however many words it takes, so "one hundredth" and "two
    // and a half" both reach 2 and do not pass for lone words.
    size_t first = wi, last = wi, count = 1;
    while (last + 1 < words.size() && joins_after(last)) {
      if (is_number(last + 1)) {
        ++last;
        ++count;
      } else if (size_t n = connector_length(last)) {
        last += n;
        ++count;
      } else {
        break;
      }
    }
    // A lone Scale word such as "hundred" is never protected. A lone Plain word is, unless one of
    // the checks below finds a unit or time marker after it, or "point" or a currency sign before
    // it.
    bool isolated = count == 1 && number_word(segs[words[first]].text) == NumberWordKind::Plain;
    if (isolated && last + 1 < words.size() && joins_after(last) &&
        (is_unit_word(segs[words[last + 1]].text) || time_marker_at(last + 1)))
      isolated = false;
    if (isolated && first > 0 && joins_after(first - 1) && lower_word(first - 1) == "point") isolated = false;
    if (isolated && words[first] > 0) {
      const Seg& before = segs[words[first] - 1];
      if (!before.is_word) {
        // White space between sign and word is skipped, so "$ five" counts like "$five".
        std::u32string b = unicode::decode(before.text);
        while (!b.empty() && unicode::is_whitespace(b.back())) b.pop_back();
        if (!b.empty() && contains(kCurrency, b.back())) isolated = false;
      }
    }
    if (isolated) protected_words.push_back(words[first]);
    wi = last + 1;
  }

  std::vector<std::pair<std::string, std::string>> placeholders;
  for (size_t k = 0; k < protected_words.size(); ++k) {
    // A private-use code point takes the place of the word, leaving the normaliser no number word
    // to read there. The original is saved, capitals included, before its segment is overwritten.
    std::string ph = unicode::encode(static_cast<char32_t>(0xE000 + k));
    placeholders.emplace_back(ph, segs[protected_words[k]].text);
    segs[protected_words[k]].text = ph;
  }
  std::string joined;
  for (const auto& s : segs) joined += s.text;
  std::string result = itn::normalize_english(joined);
  for (const auto& [ph, word] : placeholders) {
    // A placeholder that did not come through the normaliser is skipped.
    size_t pos = result.find(ph);
    if (pos != std::string::npos) result.replace(pos, ph.size(), word);
  }
  bool changed = result != text;
  return {changed ? std::move(result) : std::string(text), changed};
}

PostSttResult apply_post_stt_processing(CorrectionStore& store, std::string_view text, bool correction_memory_enabled,
                                        bool filler_removal, bool text_normalization, std::string_view user_glossary,
                                        std::string_view custom_dictionary, uint64_t task_id,
                                        std::string_view context) {
  auto start = std::chrono::steady_clock::now();
  PostSttResult r;
  auto [normalized, first_changed] = normalize_transcript_text(text);

  std::optional<std::expected<CorrectionApplyResult, std::string>> learned;
  if (correction_memory_enabled) learned = apply_shared_hotwords_best_effort_result(store, normalized);
  auto entries = parse_custom_hotword_entries(custom_dictionary);
  auto glossary = parse_glossary_correction_mappings(user_glossary);
  uint64_t prep_ms = elapsed_ms(start);

  std::string current = normalized;
  std::optional<std::string> fallback_reason;
  // learned has three states: empty when correction memory is off, an error, or a result. On an
  // error the text goes on without learned corrections, so the transcript is not lost.
  if (learned && !*learned) {
    log::warn("post_stt_correction_failed", {{"task_id", task_id}, {"context", context}, {"error", learned->error()}});
    fallback_reason = "correction learning failed";
  } else if (learned) {
    current = (*learned)->text;
    r.corrections_applied = (*learned)->applied.size();
  }

  // Hotwords see the text after learned corrections, and the glossary sees it after hotwords, so a
  // later step can rewrite what an earlier one put in.
  auto hot = apply_hotwords_to_text(current, entries);
  current = std::move(hot.text);
  r.hotwords_applied = hot.applied.size();

  auto gl = apply_corrections_to_text(current, glossary);
  current = std::move(gl.text);
  r.glossary_applied = gl.applied.size();

  if (filler_removal) {
    auto [t, removed] = remove_filler_words(current);
    current = std::move(t);
    r.fillers_removed = removed;
  }
  // Replacement terms can bring in their own spacing, so the text is normalised again before the
  // final period comes off.
  auto [second, second_changed] = normalize_transcript_text(current);
  auto [stripped, period_removed] = strip_trailing_sentence_period(second);
  current = std::move(stripped);
  // Ranges from 0 to 3: one for each normalising pass that changed something and one for a removed
  // period.
  r.normalization_applied = (first_changed ? 1 : 0) + (second_changed ? 1 : 0) + (period_removed ? 1 : 0);

  // Gathered before number conversion, so output_chars describes the text without it.
  log::Fields fields{{"task_id", task_id},
                     {"context", context},
                     {"postprocess_ms", prep_ms},
                     {"normalization_applied", r.normalization_applied},
                     {"corrections_applied", r.corrections_applied},
                     {"hotwords_applied", r.hotwords_applied},
                     {"glossary_applied", r.glossary_applied},
                     {"fillers_removed", r.fillers_removed},
                     {"custom_dictionary_entries", entries.size()},
                     {"glossary_entries", glossary.size()},
                     {"correction_memory_enabled", correction_memory_enabled},
                     {"input_chars", unicode::char_count(text)},
                     {"output_chars", unicode::char_count(current)}};
  if (fallback_reason) fields.emplace_back("fallback_reason", *fallback_reason);
  if (log::enabled(log::Level::Info, "murmex_lib::commands::audio::postprocess"))
    log::write(log::Level::Info, "post_stt_pipeline_completed", std::move(fields),
               "murmex_lib::commands::audio::postprocess");

  // A transcript that filler removal has emptied skips this stage.
  if (text_normalization && !current.empty()) {
    auto [itn_text, applied] = apply_inverse_normalization_stage(current);
    if (applied) {
      current = std::move(itn_text);
      r.itn_applied = true;
    }
  }
  r.text = std::move(current);
  r.postprocess_ms = elapsed_ms(start);
  return r;
}

// Only supplies the shared store; the order of the steps is set in the overload above.
PostSttResult apply_post_stt_processing(std::string_view text, bool correction_memory_enabled, bool filler_removal,
                                        bool text_normalization, std::string_view user_glossary,
                                        std::string_view custom_dictionary, uint64_t task_id,
                                        std::string_view context) {
  CorrectionStore store = CorrectionStore::shared();
  return apply_post_stt_processing(store, text, correction_memory_enabled, filler_removal, text_normalization,
                                   user_glossary, custom_dictionary, task_id, context);
}

}  // namespace murmex
