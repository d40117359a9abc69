/*
 * Lists and edits two dictionaries: the custom one, kept as text inside the settings, and the
 * automatic one, built by grouping the mappings of the correction store. A custom edit takes the
 * dictionary mutex, parses the setting into entries, changes that list, and hands it to one
 * persist step that stores, saves and announces it. CSV import takes the same path, merging all
 * rows into the loaded list before anything is saved. Terms and aliases are compared here without
 * regard to ASCII case. The command handlers at the end turn the results into JSON or error texts.
 */
#include "commands/dictionary.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "commands/registry.h"
#include "commands/system.h"
#include "events/emitters.h"
#include "framework/plugins.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "state/settings_json.h"
#include "utils/runtime.h"
#include "utils/unicode.h"

namespace murmex {

namespace {
// Custom-dictionary edits load, change and store the setting as one step, so
// two edits at once cannot lose either.
std::mutex& custom_dictionary_mutex() {
  // Allocated once and never deleted, so the mutex outlives static destruction and a thread still
  // busy with an edit at exit can use it.
  static auto* m = new std::mutex();
  return *m;
}

// Only ASCII letters are folded: "API" matches "api", but "É" and "é" count as two aliases.
bool has_alias(const std::vector<std::string>& aliases, std::string_view a) {
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](const std::string& x) { return unicode::equals_ignore_ascii_case(x, a); });
}

std::vector<DictionaryEntry> load_custom_entries_from_state(AppState& state) {
  // The settings lock lasts only for this statement; parsing works on the copied text without
  // holding it.
  std::string text = state.settings.lock()->custom_dictionary;
  return parse_custom_dictionary_entries(text);
}

std::vector<HotwordEntry> hotword_entries(const std::vector<DictionaryEntry>& entries) {
  std::vector<HotwordEntry> hot;
  for (const auto& e : entries) {
    auto h = HotwordEntry::create(e.term, e.aliases, e.frequency, e.source);
    // An entry that create refuses is left out, so it is missing from the stored text as well.
    if (h) hot.push_back(std::move(*h));
  }
  return hot;
}

// The settings file is bounded: how many of the entries, in order, fit in it
// beside everything else it holds.
size_t entries_that_fit(AppState& state, const std::vector<HotwordEntry>& hot) {
  // Measured on a copy with the dictionary emptied, so base already counts the field's name and
  // its pair of quotes.
  AppSettings without = *state.settings.lock();
  without.custom_dictionary.clear();
  const size_t base = to_pretty_json(without).size();
  if (base >= kMaxSettingsBytes) return 0;
  size_t budget = kMaxSettingsBytes - base;
  size_t n = 0;
  // The dump of one line adds two quotes that base has already counted, hence the minus 2; each
  // entry after the first also pays 2 bytes for its escaped line break. A line of 10 plain
  // characters dumps to 12 bytes, so it costs 10 as the first entry and 12 later on.
  for (const auto& e : hot) {
    // As stored: one JSON-escaped line and its escaped line break.
    size_t cost = SettingsJson(serialize_custom_hotword_entries({e})).dump().size() - 2 + (n ? 2 : 0);
    // Stops at the first entry that does not fit, even if a shorter one follows, so the result is
    // the length of a leading run.
    if (cost > budget) break;
    budget -= cost;
    ++n;
  }
  return n;
}

std::expected<void, std::string> persist_custom_dictionary_entries(AppState& state,
                                                                  const std::vector<DictionaryEntry>& entries) {
  std::vector<HotwordEntry> hot = hotword_entries(entries);
  std::string text = serialize_custom_hotword_entries(hot);
  AppSettings copy;
  std::string previous;
  {
    // The save below is given only the state, so the new text has to be in memory first. The lock
    // ends with this block, before the save runs, and the copy taken under it is what the change
    // event carries.
    auto s = state.settings.lock();
    previous = s->custom_dictionary;
    s->custom_dictionary = text;
    copy = *s;
  }
  if (auto saved = save_settings_internal(state); !saved) {
    // Keep memory and file in step: a failed save changes nothing.
    auto s = state.settings.lock();
    // The old text comes back only if the setting still holds the text stored above; a value
    // written by someone else in the meantime is kept.
    if (s->custom_dictionary == text) s->custom_dictionary = previous;
    return std::unexpected(saved.error());
  }
  // The file is already written at this point: a failed event is returned as an error, but the
  // change stays in memory and on disk.
  if (auto emitted = events::emit_settings_changed(copy); !emitted)
    return std::unexpected("failed to emit settings change: " + emitted.error());
  return {};
}
}  // namespace

// The weight becomes the frequency and both times are set to ts. The source is fixed to
// "custom_dictionary", whatever the given entry says.
DictionaryEntry DictionaryEntry::manual(const HotwordEntry& entry, int64_t ts) {
  return DictionaryEntry{entry.term, entry.aliases, entry.weight, ts, ts, "custom_dictionary"};
}

nlohmann::ordered_json to_json(const DictionaryEntry& e) {
  nlohmann::ordered_json j;
  j["term"] = e.term;
  j["aliases"] = e.aliases;
  j["frequency"] = e.frequency;
  j["first_seen_at_ms"] = e.first_seen_at_ms;
  j["last_seen_at_ms"] = e.last_seen_at_ms;
  j["source"] = e.source;
  return j;
}

nlohmann::ordered_json to_json(const DictionaryImportResult& r) {
  nlohmann::ordered_json j;
  j["imported"] = r.imported;
  j["skipped"] = r.skipped;
  return j;
}

// Splits one line into trimmed cells; commas inside quotes do not split. The line a,"b,""c"""
// gives two cells, a and b,"c". There is one more cell than there are separating commas, so an
// empty line yields a single empty cell. A quote left open runs to the end of the line, not into
// the next one.
std::vector<std::string> parse_csv_row(std::string_view line) {
  std::vector<std::string> cells;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      // A doubled quote stands for one quote character only inside quotes; outside, the two quotes
      // open and close an empty section and add nothing.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      cells.push_back(unicode::trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  cells.push_back(unicode::trim(cur));
  return cells;
}

std::vector<DictionaryEntry> parse_custom_dictionary_entries(std::string_view text) {
  std::vector<DictionaryEntry> out;
  // Entries read back from the settings carry 0 for both times, so the time of an edit is seen
  // only in the entry which that edit returns.
  for (const auto& e : parse_custom_hotword_entries(text)) out.push_back(DictionaryEntry::manual(e, 0));
  return out;
}

namespace {
// A row a person wrote: every cell passes the dictionary's own rule.
// Anything else came from a file that is not a word list.
bool plausible_row(const std::vector<std::string>& cells) {
  return std::none_of(cells.begin(), cells.end(),
                      [](const std::string& cell) { return dictionary_text_problem(unicode::decode(cell)).has_value(); });
}

// Adds the entry's new aliases and a higher weight; true when e changed.
bool merge_into(DictionaryEntry& e, const HotwordEntry& entry, int64_t now) {
  bool changed = false;
  for (const auto& a : entry.aliases)
    if (!has_alias(e.aliases, a)) {
      e.aliases.push_back(a);
      changed = true;
    }
  if (entry.weight > e.frequency) {
    e.frequency = entry.weight;
    changed = true;
  }
  // The time moves only on a real change. Merging the same row a second time finds every alias
  // present and no higher weight, so it returns false and the import counts it as skipped.
  if (changed) e.last_seen_at_ms = now;
  return changed;
}
}  // namespace

// Merges into the first entry with the same term or adds a new one. Returns a copy of the
// resulting entry and whether the list changed, which tells the caller if a save is needed.
std::pair<DictionaryEntry, bool> upsert_custom_entry(std::vector<DictionaryEntry>& entries, const HotwordEntry& entry,
                                                     int64_t now) {
  for (auto& e : entries) {
    if (!unicode::equals_ignore_ascii_case(e.term, entry.term)) continue;
    bool changed = merge_into(e, entry, now);
    return {e, changed};
  }
  DictionaryEntry added = DictionaryEntry::manual(entry, now);
  // A copy goes into the list, because the sort below may move the new entry and the caller still
  // needs it. The order compares bytes, so "Zeta" comes before "alpha".
  entries.push_back(added);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DictionaryEntry& a, const DictionaryEntry& b) { return a.term < b.term; });
  return {added, true};
}

// Builds one entry per corrected term, with the wrong spellings as its aliases. The spelling of
// the term and the source come from the first mapping of the group; frequencies add up, and the
// times widen to the earliest first and latest last sighting.
std::vector<DictionaryEntry> group_auto_entries(const std::vector<CorrectionMapping>& mappings) {
  std::vector<DictionaryEntry> out;
  for (const auto& m : mappings) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const DictionaryEntry& e) { return unicode::equals_ignore_ascii_case(e.term, m.corrected); });
    if (it == out.end()) {
      out.push_back(DictionaryEntry{m.corrected, {m.wrong}, m.frequency, m.first_seen_at_ms, m.last_seen_at_ms, m.source});
      continue;
    }
    if (!has_alias(it->aliases, m.wrong)) it->aliases.push_back(m.wrong);
    // Added in 64 bits and capped, so the sum cannot wrap: 3 and 2 give 5, while 4294967290 and 10
    // give 4294967295.
    it->frequency = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{it->frequency} + m.frequency, UINT32_MAX));
    it->first_seen_at_ms = std::min(it->first_seen_at_ms, m.first_seen_at_ms);
    it->last_seen_at_ms = std::max(it->last_seen_at_ms, m.last_seen_at_ms);
  }
  std::stable_sort(out.begin(), out.end(), [](const DictionaryEntry& a, const DictionaryEntry& b) {
    // Most frequent first, then most recently seen; the stable sort leaves full ties in the order
    // their terms first appeared.
    if (a.frequency != b.frequency) return a.frequency > b.frequency;
    return a.last_seen_at_ms > b.last_seen_at_ms;
  });
  return out;
}

std::expected<std::vector<DictionaryEntry>, std::string> get_auto_dictionary_entries(CorrectionStore& store) {
  auto file = store.load_or_empty(store.now_ms());
  if (!file) return std::unexpected(file.error());
  return group_auto_entries(file->corrections);
}

std::vector<DictionaryEntry> get_custom_dictionary_entries(AppState& state) { return load_custom_entries_from_state(state); }

std::expected<DictionaryEntry, std::string> add_custom_dictionary_entry(AppState& state, std::string_view term) {
  if (auto problem = dictionary_text_problem(unicode::trim(std::u32string_view(unicode::decode(term)))))
    return std::unexpected(*problem);
  auto entry = HotwordEntry::create(term, {}, 1, "custom_dictionary");
  if (!entry) return std::unexpected(entry.error());
  // Held from the load to the save; the checks above look only at the argument and need no lock.
  std::lock_guard guard(custom_dictionary_mutex());
  int64_t now = wall_clock_ms();
  auto entries = load_custom_entries_from_state(state);
  auto [result, changed] = upsert_custom_entry(entries, *entry, now);
  // The new entry brings no aliases and a weight of 1, so a term already listed with at least that
  // weight stays unchanged: nothing is saved or announced, and the existing entry is returned.
  if (changed) {
    if (auto p = persist_custom_dictionary_entries(state, entries); !p) return std::unexpected(p.error());
  }
  return result;
}

// Merges CSV rows into entries and counts the outcome; saving is left to the caller. A row counts
// as imported if it adds a term or changes an existing one, and as skipped if it is refused or
// brings nothing new.
DictionaryImportResult merge_dictionary_csv(std::vector<DictionaryEntry>& entries, std::string_view csv, int64_t now) {
  DictionaryImportResult result;
  int header = 0;
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Lines are views into csv, without their line break or a carriage return before it. A final
  // line break does not produce an extra empty line.
  while (start < csv.size()) {
    size_t nl = csv.find('\n', start);
    std::string_view line = csv.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Terms by their ASCII-lowered form, so each row costs the same however
  // long the dictionary already is.
  std::unordered_map<std::string, size_t> index;
  // When two stored terms differ only in ASCII case, try_emplace keeps the first, the same one
  // upsert_custom_entry would find.
  for (size_t i = 0; i < entries.size(); ++i) index.try_emplace(unicode::ascii_lower(entries[i].term), i);
  bool added = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto cells = parse_csv_row(lines[i]);
    // A row without content, such as ",,", is passed over and counted neither as imported nor as
    // skipped.
    if (std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); })) continue;
    // Only the first line can be a header. It is not counted, and its kind goes to the parsing of
    // every later row; 0 means no header was found.
    if (i == 0) {
      int kind = detect_csv_header(cells);
      if (kind != 0) {
        header = kind;
        continue;
      }
    }
    if (!plausible_row(cells)) {
      ++result.skipped;
      continue;
    }
    auto entry = hotword_entry_from_csv_row(cells, header);
    if (!entry) {
      ++result.skipped;
      continue;
    }
    bool changed = true;
    // entries.size() is the position the new entry takes if it is pushed below. Later rows find it
    // through the index: after "foo", a row "FOO" merges into it, and if it brings no new alias or
    // higher weight the result is one imported and one skipped.
    if (auto [it, fresh] = index.try_emplace(unicode::ascii_lower(entry->term), entries.size()); fresh) {
      entries.push_back(DictionaryEntry::manual(*entry, now));
      added = true;
    } else {
      changed = merge_into(entries[it->second], *entry, now);
    }
    if (changed)
      ++result.imported;
    else
      ++result.skipped;
  }
  // Sorting has to wait until every row is done, since the index holds positions in entries.
  // Merging does not alter a term, so without additions the order still stands.
  if (added)
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DictionaryEntry& a, const DictionaryEntry& b) { return a.term < b.term; });
  return result;
}

std::expected<DictionaryImportResult, std::string> import_custom_dictionary_csv(AppState& state, std::string_view csv) {
  // The page reads the file as UTF-8: bytes that are not text arrive as
  // U+FFFD (or NUL), and such a file is no word list at all.
  if (!unicode::is_valid_utf8(csv) || csv.find('\0') != std::string_view::npos ||
      csv.find("\xEF\xBF\xBD") != std::string_view::npos)
    return std::unexpected(std::string("the file is not a text CSV file; nothing was imported"));
  std::lock_guard guard(custom_dictionary_mutex());
  auto entries = load_custom_entries_from_state(state);
  DictionaryImportResult result = merge_dictionary_csv(entries, csv, wall_clock_ms());
  // An import that changed nothing neither rewrites the settings file nor sends an event.
  if (result.imported > 0) {
    if (auto p = persist_custom_dictionary_entries(state, entries); !p) {
      // The size limit is recognised by the prefix of the error text; other failures go back to
      // the caller as they are. The failed persist has already put the old text back in memory,
      // and the count is of entries in their sorted order.
      if (!p.error().starts_with(kSettingsTooLargePrefix)) return std::unexpected(p.error());
      const size_t fit = entries_that_fit(state, hotword_entries(entries));
      return std::unexpected("the dictionary is too large to save: the settings file holds at most " +
                             std::to_string(fit) + " of its " + std::to_string(entries.size()) +
                             " entries; nothing was imported");
    }
  }
  return result;
}

std::expected<void, std::string> delete_custom_dictionary_entry(AppState& state, std::string_view term) {
  std::lock_guard guard(custom_dictionary_mutex());
  auto entries = load_custom_entries_from_state(state);
  // Removes every entry whose term matches, not just the first.
  size_t removed = std::erase_if(entries, [&](const DictionaryEntry& e) { return unicode::equals_ignore_ascii_case(e.term, term); });
  // Deleting a term that is not listed succeeds without a save or an event.
  if (removed == 0) return {};
  return persist_custom_dictionary_entries(state, entries);
}

}  // namespace murmex

namespace murmex::commands {

namespace {
Json entries_json(const std::vector<DictionaryEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}
}  // namespace

void register_dictionary_commands() {
  register_inline("clear_correction_memory", {}, [](AppState&, const Args&) -> Result {
    auto r = CorrectionStore::shared().clear();
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  });
  register_inline("get_auto_dictionary_entries", {}, [](AppState&, const Args&) -> Result {
    auto store = CorrectionStore::shared();
    auto r = get_auto_dictionary_entries(store);
    if (!r) return std::unexpected(r.error());
    return entries_json(*r);
  });
  register_inline("delete_auto_dictionary_entry", {{"term", ArgType::String}}, [](AppState&, const Args& args) -> Result {
    auto r = CorrectionStore::shared().delete_corrected_term(args.str("term"));
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  register_inline("get_custom_dictionary_entries", {}, [](AppState& state, const Args&) -> Result {
    return entries_json(get_custom_dictionary_entries(state));
  });
  register_inline("add_custom_dictionary_entry", {{"term", ArgType::String}}, [](AppState& state, const Args& args) -> Result {
    auto r = add_custom_dictionary_entry(state, args.str("term"));
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
  });
  // A large file takes a while: off the main thread, on the blocking pool.
  register_async("import_custom_dictionary_csv", {{"csvContent", ArgType::String}},
                 [](std::shared_ptr<AppState> state, Args args) -> boost::asio::awaitable<Result> {
                   // A named callable: g++ 12 destroys a temporary's captures twice inside co_await.
                   auto work = [state, csv = args.str("csvContent")] { return import_custom_dictionary_csv(*state, csv); };
                   // The captured shared_ptr keeps the state alive for as long as the work runs on
                   // the pool.
                   auto r = co_await rt::spawn_blocking(std::move(work));
                   if (!r) co_return std::unexpected(r.error());
                   co_return to_json(*r);
                 });
  register_inline("delete_custom_dictionary_entry", {{"term", ArgType::String}},
                  [](AppState& state, const Args& args) -> Result {
                    auto r = delete_custom_dictionary_entry(state, args.str("term"));
                    if (!r) return std::unexpected(r.error());
                    // Answers null whether or not the term was listed, while
                    // delete_auto_dictionary_entry passes on the value the store returned.
                    return Json(nullptr);
                  });
  // Waiting for the file browser to start must not hold the caller.
  register_async("open_correction_memory_directory", {},
                 [](std::shared_ptr<AppState>, Args) -> boost::asio::awaitable<Result> {
                   auto work = []() -> Result {
                     auto store = CorrectionStore::shared();
                     // Runs before the path is used, so a failure here ends the command without
                     // starting a file browser.
                     if (auto r = store.ensure_file(); !r) return std::unexpected(r.error());
                     auto dir = store.path().parent_path();
                     // A path that is a bare file name has an empty parent, which leaves no
                     // directory to open.
                     if (dir.empty()) return std::unexpected(std::string("correction memory directory is unavailable"));
                     if (auto r = fw::ShellPlugin::open(dir.string()); !r) {
                       log::warn("open_correction_memory_directory_failed", {{"error", r.error()}});
                       return std::unexpected(r.error());
                     }
                     return Json(nullptr);
                   };
                   co_return co_await rt::spawn_blocking(std::move(work));
                 });
}

}  // namespace murmex::commands
