/*
 * Turns history records and statistics into JSON for the web UI and reads a history query back
 * from JSON. Output goes through opt, so an absent value still appears as a key with null. Input
 * goes through history_filter_from_json, which picks each value by name or by position and hands
 * it to read_field; that chooses the target field, and read_text or read_i64 checks the type. The
 * first value that does not fit ends the parse with an error text, and no partly filled filter is
 * returned.
 */
#include "history/types.h"

#include <array>
#include <limits>
#include <string_view>

namespace murmex {

using Json = nlohmann::ordered_json;

namespace {
template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Null and string have no branch here and take the library's own name, so a top-level null reads
// as "null".
std::string json_kind(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "floating point";
  if (v.is_boolean()) return "boolean";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return v.type_name();
}

std::string invalid_type(std::string_view key, const Json& v, std::string_view expected) {
  return "invalid type: " + json_kind(v) + " `" + v.dump() + "` at `" + std::string(key) + "`, expected " +
         std::string(expected);
}

// Null returns success without touching out, so the field stays unset as the filter was
// constructed. An empty string is not null and does set the field.
std::expected<void, std::string> read_text(std::string_view key, const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(invalid_type(key, v, "a string"));
  out = v.get<std::string>();
  return {};
}

std::expected<void, std::string> read_i64(std::string_view key, const Json& v, std::optional<int64_t>& out) {
  if (v.is_null()) return {};
  // The unsigned test has to come first because the library's is_number_integer is also true for
  // unsigned values. 9223372036854775808, one above the int64_t maximum, is rejected here; further
  // down it would be converted to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected("invalid value: integer `" + v.dump() + "` at `" + std::string(key) + "`, expected i64");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return std::unexpected(invalid_type(key, v, "i64"));
}

// The position in this list is the index that read_field switches on and the element order of the
// array form. Reordering or adding a name means changing that switch too, and the count in the
// length error below.
constexpr std::array<std::string_view, 7> kFilterKeys = {"search", "engine",  "status", "date_from",
                                                         "date_to", "limit", "offset"};

std::expected<void, std::string> read_field(HistoryFilter& f, size_t i, const Json& v) {
  auto key = kFilterKeys[i];
  switch (i) {
    case 0:
      return read_text(key, v, f.search);
    case 1:
      return read_text(key, v, f.engine);
    case 2:
      return read_text(key, v, f.status);
    case 3:
      return read_i64(key, v, f.date_from);
    case 4:
      return read_i64(key, v, f.date_to);
    case 5:
      return read_i64(key, v, f.limit);
    // Index 6, "offset". Callers keep i below kFilterKeys.size(), so nothing else arrives here.
    default:
      return read_i64(key, v, f.offset);
  }
}
}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
Json to_json(const TranscriptionEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["created_at"] = e.created_at;
  j["raw_text"] = e.raw_text;
  j["final_text"] = e.final_text;
  j["stt_engine"] = e.stt_engine;
  j["stt_model"] = opt(e.stt_model);
  j["language"] = opt(e.language);
  j["audio_duration_ms"] = opt(e.audio_duration_ms);
  j["stt_duration_ms"] = opt(e.stt_duration_ms);
  j["polish_duration_ms"] = opt(e.polish_duration_ms);
  j["total_duration_ms"] = opt(e.total_duration_ms);
  j["polish_applied"] = e.polish_applied;
  j["polish_engine"] = opt(e.polish_engine);
  j["is_cloud"] = e.is_cloud;
  j["audio_path"] = opt(e.audio_path);
  j["status"] = e.status;
  j["error"] = opt(e.error);
  return j;
}

Json to_json(const DashboardStats& s) {
  Json j = Json::object();
  j["total_count"] = s.total_count;
  j["today_count"] = s.today_count;
  j["total_chars"] = s.total_chars;
  j["total_output_units"] = s.total_output_units;
  j["total_audio_ms"] = s.total_audio_ms;
  j["avg_stt_ms"] = opt(s.avg_stt_ms);
  j["avg_audio_ms"] = opt(s.avg_audio_ms);
  j["avg_output_units"] = opt(s.avg_output_units);
  j["local_count"] = s.local_count;
  j["cloud_count"] = s.cloud_count;
  j["polish_count"] = s.polish_count;
  j["active_days"] = s.active_days;
  j["current_streak_days"] = s.current_streak_days;
  j["longest_streak_days"] = s.longest_streak_days;
  j["last_7_days_count"] = s.last_7_days_count;
  j["last_7_days_audio_ms"] = s.last_7_days_audio_ms;
  j["last_7_days_output_units"] = s.last_7_days_output_units;
  return j;
}

Json to_json(const DailyUsage& d) {
  Json j = Json::object();
  j["date"] = d.date;
  j["count"] = d.count;
  j["audio_ms"] = d.audio_ms;
  j["output_units"] = d.output_units;
  return j;
}

Json to_json(const EngineUsage& e) {
  Json j = Json::object();
  j["engine"] = e.engine;
  j["count"] = e.count;
  j["avg_stt_ms"] = opt(e.avg_stt_ms);
  return j;
}

std::expected<HistoryFilter, std::string> history_filter_from_json(const Json& v) {
  HistoryFilter f;
  if (v.is_object()) {
    // Walks the known keys, not the input, so errors follow the order of kFilterKeys: {"limit":
    // "x", "search": 5} reports search.
    for (size_t i = 0; i < kFilterKeys.size(); ++i) {
      auto it = v.find(std::string(kFilterKeys[i]));
      if (it == v.end()) continue;
      if (auto r = read_field(f, i, *it); !r) return std::unexpected(r.error());
    }
    return f;
  }
  if (v.is_array()) {
    // Positions carry the meaning here, so a shorter array is not padded: six elements give
    // "invalid length 6". A field is left out by passing null in its place.
    if (v.size() != kFilterKeys.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct HistoryFilter with 7 elements");
    for (size_t i = 0; i < kFilterKeys.size(); ++i)
      if (auto r = read_field(f, i, v[i]); !r) return std::unexpected(r.error());
    return f;
  }
  return std::unexpected("invalid type: " + json_kind(v) + " `" + v.dump() + "`, expected struct HistoryFilter");
}

}  // namespace murmex
