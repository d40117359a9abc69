#pragma once
// Records of the dictation history and its statistics.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace murmex {

// One row of the history as read.
struct TranscriptionEntry {
  std::string id{};
  int64_t created_at = 0;
  std::string raw_text{};
  std::string final_text{};
  std::string stt_engine{};
  std::optional<std::string> stt_model{};
  std::optional<std::string> language{};
  std::optional<int64_t> audio_duration_ms{};
  std::optional<int64_t> stt_duration_ms{};
  std::optional<int64_t> polish_duration_ms{};
  std::optional<int64_t> total_duration_ms{};
  bool polish_applied = false;
  std::optional<std::string> polish_engine{};
  bool is_cloud = false;
  std::optional<std::string> audio_path{};
  std::string status{};
  std::optional<std::string> error{};
};

// Input of HistoryStore::insert; the store assigns id and created_at.
struct NewTranscriptionEntry {
  std::string raw_text{};
  std::string final_text{};
  std::string stt_engine{};
  std::optional<std::string> stt_model{};
  std::optional<std::string> language{};
  std::optional<int64_t> audio_duration_ms{};
  std::optional<int64_t> stt_duration_ms{};
  std::optional<int64_t> polish_duration_ms{};
  std::optional<int64_t> total_duration_ms{};
  bool polish_applied = false;
  std::optional<std::string> polish_engine{};
  bool is_cloud = false;
  std::optional<std::string> audio_path{};
  std::string status = "success";
  std::optional<std::string> error{};
};

// Columns rewritten by HistoryStore::update_entry (a successful retry).
struct EntryUpdates {
  std::string raw_text{};
  std::string final_text{};
  std::string stt_engine{};
  std::optional<std::string> stt_model{};
  std::optional<std::string> language{};
  std::optional<int64_t> stt_duration_ms{};
  std::optional<int64_t> polish_duration_ms{};
  bool polish_applied = false;
  std::optional<std::string> polish_engine{};
  bool is_cloud = false;
};

// A history query; every field optional.
struct HistoryFilter {
  std::optional<std::string> search{};  // substring of final_text, taken literally
  std::optional<std::string> engine{};  // "local", "cloud" or an exact stt_engine value
  std::optional<std::string> status{};
  std::optional<int64_t> date_from{};  // inclusive, ms since the epoch
  std::optional<int64_t> date_to{};    // inclusive
  std::optional<int64_t> limit{};      // 50 when unset
  std::optional<int64_t> offset{};
};

struct DashboardStats {
  int64_t total_count = 0;
  int64_t today_count = 0;
  int64_t total_chars = 0;
  int64_t total_output_units = 0;
  int64_t total_audio_ms = 0;
  std::optional<int64_t> avg_stt_ms{};
  std::optional<int64_t> avg_audio_ms{};
  std::optional<double> avg_output_units{};
  int64_t local_count = 0;
  int64_t cloud_count = 0;
  int64_t polish_count = 0;
  int64_t active_days = 0;
  int64_t current_streak_days = 0;
  int64_t longest_streak_days = 0;
  int64_t last_7_days_count = 0;
  int64_t last_7_days_audio_ms = 0;
  int64_t last_7_days_output_units = 0;
};

struct DailyUsage {
  std::string date{};  // local date, "%Y-%m-%d"
  int64_t count = 0;
  int64_t audio_ms = 0;
  int64_t output_units = 0;
};

struct EngineUsage {
  std::string engine{};
  int64_t count = 0;
  std::optional<int64_t> avg_stt_ms{};
};

// JSON forms for the web UI (keys in declared order, null for absent values).
nlohmann::ordered_json to_json(const TranscriptionEntry& e);
nlohmann::ordered_json to_json(const DashboardStats& s);
nlohmann::ordered_json to_json(const DailyUsage& d);
nlohmann::ordered_json to_json(const EngineUsage& e);

// Reads a filter from the object the web UI sends (missing keys and null
// leave a field unset, unknown keys are ignored) or from a seven-element
// array in field order. The error text describes the first value that does
// not fit.
std::expected<HistoryFilter, std::string> history_filter_from_json(const nlohmann::ordered_json& v);

}  // namespace murmex
