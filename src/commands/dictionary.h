#pragma once
// The Dictionary page's commands: learned corrections (automatic list) and the
// custom dictionary kept in the settings.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "correction_learning/hotwords.h"
#include "correction_learning/store.h"

namespace murmex {

class AppState;

struct DictionaryEntry {
  std::string term;
  std::vector<std::string> aliases;
  uint32_t frequency = 0;
  int64_t first_seen_at_ms = 0;
  int64_t last_seen_at_ms = 0;
  std::string source;

  static DictionaryEntry manual(const HotwordEntry& entry, int64_t timestamp_ms);
};

struct DictionaryImportResult {
  uint64_t imported = 0;
  uint64_t skipped = 0;
};

nlohmann::ordered_json to_json(const DictionaryEntry& e);
nlohmann::ordered_json to_json(const DictionaryImportResult& r);

std::vector<std::string> parse_csv_row(std::string_view line);
std::vector<DictionaryEntry> parse_custom_dictionary_entries(std::string_view text);
// Merges the rows of a dictionary CSV into entries (kept sorted by term);
// linear in the rows and the entries.
DictionaryImportResult merge_dictionary_csv(std::vector<DictionaryEntry>& entries, std::string_view csv,
                                            int64_t now_ms);
std::pair<DictionaryEntry, bool> upsert_custom_entry(std::vector<DictionaryEntry>& entries, const HotwordEntry& entry,
                                                     int64_t now_ms);
std::vector<DictionaryEntry> group_auto_entries(const std::vector<CorrectionMapping>& mappings);

// Command bodies (the store is passed so tests can point it anywhere).
std::expected<std::vector<DictionaryEntry>, std::string> get_auto_dictionary_entries(CorrectionStore& store);
std::vector<DictionaryEntry> get_custom_dictionary_entries(AppState& state);
std::expected<DictionaryEntry, std::string> add_custom_dictionary_entry(AppState& state, std::string_view term);
std::expected<DictionaryImportResult, std::string> import_custom_dictionary_csv(AppState& state,
                                                                                std::string_view csv);
std::expected<void, std::string> delete_custom_dictionary_entry(AppState& state, std::string_view term);

}  // namespace murmex

namespace murmex::commands {
void register_dictionary_commands();
}
