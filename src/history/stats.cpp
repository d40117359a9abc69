// Dashboard statistics, aggregated by SQLite on a connection of their own so
// a long query never holds up a dictation's insert (WAL lets both run).
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "history/local_date.h"
#include "history/store.h"
#include "logging/log.h"

namespace murmex {
using history::sql::Stmt;

namespace {

bool is_cjk_ideograph(UChar32 c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) ||
         (c >= 0x2B820 && c <= 0x2CEAF) || (c >= 0x2CEB0 && c <= 0x2EBEF) || (c >= 0x30000 && c <= 0x3134F);
}

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

enum class CharClass : uint8_t { Space, Ideograph, Word, Other };

CharClass classify(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return CharClass::Space;
  if (is_cjk_ideograph(c)) return CharClass::Ideograph;
  if (is_alphanumeric(c)) return CharClass::Word;
  return CharClass::Other;
}

// ASCII is most of what people dictate: its classes come from ICU once.
const std::array<CharClass, 128>& ascii_classes() {
  static const auto table = [] {
    std::array<CharClass, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = classify(c);
    return t;
  }();
  return table;
}

// Visits each scalar value; an invalid byte sequence comes as U+FFFD.
template <typename F>
void for_each_scalar(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int64_t length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    f(c < 0 ? 0xFFFD : c);
  }
}

int64_t local_day(int64_t ms) { return history::day_number(history::local_date_from_timestamp(ms)); }

// localtime_r per row costs more than the rest of the query. The local day
// is looked up once per quarter hour of UTC (every zone offset in use today
// is a multiple of 15 minutes); a quarter whose two ends fall on different
// days, as with old local-mean-time offsets, is looked up row by row.
struct DayCache {
  static constexpr int64_t kQuarterMs = 900'000;
  static constexpr int64_t kLimitMs = 253'402'300'799'000;  // the local-date clamp
  int64_t quarter = INT64_MIN;
  int64_t day = 0;

  int64_t get(int64_t ms) {
    if (ms <= -kLimitMs || ms >= kLimitMs) return local_day(ms);
    int64_t q = ms / kQuarterMs - (ms % kQuarterMs < 0 ? 1 : 0);
    if (q == quarter) return day;
    int64_t first = local_day(q * kQuarterMs), last = local_day(q * kQuarterMs + kQuarterMs - 1);
    if (first != last) return local_day(ms);
    quarter = q;
    day = first;
    return day;
  }
};

std::string_view value_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// 1 for a row whose columns hold what the record expects; otherwise the
// text a read of the record gives (wrong storage type, invalid UTF-8).
std::optional<std::string> row_error(sqlite3_value** argv) {
  enum Kind { Int, OptInt, Text };
  static constexpr std::pair<const char*, Kind> kColumns[] = {
      {"created_at", Int}, {"final_text", Text}, {"audio_duration_ms", OptInt}, {"stt_duration_ms", OptInt},
      {"polish_applied", Int}, {"is_cloud", Int}, {"stt_engine", Text}};
  static const char* kTypeNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  for (int i = 0; i < 7; ++i) {
    const auto [name, kind] = kColumns[i];
    int type = sqlite3_value_type(argv[i]);
    bool fits = kind == Text ? type == SQLITE_TEXT : type == SQLITE_INTEGER || (kind == OptInt && type == SQLITE_NULL);
    if (!fits)
      return std::string("Invalid column type ") + kTypeNames[type >= 1 && type <= 5 ? type : 0] +
             " at index: " + std::to_string(i) + ", name: " + name;
    if (kind == Text && !history::sql::valid_utf8(value_text(argv[i])))
      return "Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " + name;
  }
  return std::nullopt;
}

// What one scan of the table gathers: per local day and per engine.
struct EngineSums {
  int64_t count = 0, stt_sum = 0, stt_n = 0;
};
struct ScanResult {
  std::map<int64_t, history::DaySummary> days;
  std::map<std::string, EngineSums, std::less<>> engines;
  uint64_t skipped = 0;
  std::string first_skip_error;
};

// The connection's side of murmex_history_scan(...): the day cache and the
// slot the finished scan is handed to (read under the store's stats lock).
struct ScanSlot {
  DayCache cache;
  ScanResult result;
};

// murmex_history_scan(created_at, final_text, audio_duration_ms,
// stt_duration_ms, polish_applied, is_cloud, stt_engine): an aggregate that
// sums every row into its local day and its engine in one pass over the
// table, without the sort a GROUP BY needs.
void scan_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto** acc = static_cast<ScanResult**>(sqlite3_aggregate_context(ctx, sizeof(ScanResult*)));
  if (!acc) return sqlite3_result_error_nomem(ctx);
  if (!*acc) *acc = new ScanResult;
  // A damaged row is left out of the figures (reported once per scan), so
  // one bad row cannot take the dashboard down.
  if (auto error = row_error(argv)) {
    if ((*acc)->skipped++ == 0) (*acc)->first_skip_error = std::move(*error);
    return;
  }
  auto* slot = static_cast<ScanSlot*>(sqlite3_user_data(ctx));
  const int64_t day = slot->cache.get(sqlite3_value_int64(argv[0]));
  const std::string_view text = value_text(argv[1]);
  const bool has_audio = sqlite3_value_type(argv[2]) != SQLITE_NULL;
  const bool has_stt = sqlite3_value_type(argv[3]) != SQLITE_NULL;
  const int64_t audio = sqlite3_value_int64(argv[2]), stt = sqlite3_value_int64(argv[3]);

  auto& d = (*acc)->days[day];
  d.day = day;
  ++d.count;
  d.units += static_cast<int64_t>(approximate_output_units(text));
  d.chars += static_cast<int64_t>(count_scalar_values(text));
  if (has_audio) {
    d.audio_sum += audio;
    ++d.audio_n;
  }
  if (has_stt) {
    d.stt_sum += stt;
    ++d.stt_n;
  }
  if (sqlite3_value_int64(argv[5]) != 0) ++d.cloud;
  if (sqlite3_value_int64(argv[4]) != 0) ++d.polish;

  std::string_view engine = value_text(argv[6]);
  auto it = (*acc)->engines.find(engine);
  if (it == (*acc)->engines.end()) it = (*acc)->engines.emplace(std::string(engine), EngineSums{}).first;
  ++it->second.count;
  if (has_stt) {
    it->second.stt_sum += stt;
    ++it->second.stt_n;
  }
}

void scan_final(sqlite3_context* ctx) {
  auto** acc = static_cast<ScanResult**>(sqlite3_aggregate_context(ctx, 0));
  auto* slot = static_cast<ScanSlot*>(sqlite3_user_data(ctx));
  slot->result = ScanResult{};
  if (acc && *acc) {
    slot->result = std::move(**acc);
    delete *acc;
  }
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(slot->result.days.size()));
}


}  // namespace

uint64_t count_scalar_values(std::string_view text) {
  uint64_t n = 0;
  for (unsigned char b : text) n += b < 0x80 ? 1 : 0;
  if (n == text.size()) return n;
  n = 0;
  for_each_scalar(text, [&](UChar32) { ++n; });
  return n;
}

uint64_t approximate_output_units(std::string_view text) {
  const auto& ascii = ascii_classes();
  uint64_t units = 0;
  bool at_boundary = true;
  for_each_scalar(text, [&](UChar32 c) {
    switch (c < 128 ? ascii[static_cast<size_t>(c)] : classify(c)) {
      case CharClass::Space:
        at_boundary = true;
        break;
      case CharClass::Ideograph:
        ++units;
        at_boundary = true;
        break;
      case CharClass::Word:
        if (at_boundary) ++units;
        at_boundary = false;
        break;
      case CharClass::Other:
        at_boundary = true;
        break;
    }
  });
  return units;
}

std::expected<void*, std::string> HistoryStore::register_stats_functions(history::sql::Db& db) {
  auto* slot = new ScanSlot;
  int rc = sqlite3_create_function_v2(db.handle(), "murmex_history_scan", 7, SQLITE_UTF8, slot, nullptr, scan_step,
                                      scan_final, [](void* p) { delete static_cast<ScanSlot*>(p); });
  // On failure SQLite has already destroyed the slot.
  if (rc != SQLITE_OK) return std::unexpected("failed to register the statistics scan: " + db.error());
  return slot;
}

std::expected<void, std::string> HistoryStore::scan_locked(std::optional<int64_t> since) {
  std::string sql =
      "SELECT murmex_history_scan(created_at, final_text, audio_duration_ms, stt_duration_ms, polish_applied, "
      "is_cloud, stt_engine) FROM transcription_history";
  if (since) sql += " WHERE created_at >= ?1";
  auto* slot = static_cast<ScanSlot*>(stats_scan_);
  slot->cache = DayCache{};  // the time zone may have changed since the last scan
  auto stmt = stats_db_.prepare(sql);
  if (!stmt) return std::unexpected("failed to prepare dashboard query: " + stmt.error());
  if (since && !stmt->bind(1, *since)) return std::unexpected("failed to query dashboard rows: " + stats_db_.error());
  if (stmt->step() != Stmt::Step::Row) return std::unexpected("failed to read dashboard row: " + stats_db_.error());
  const auto& result = slot->result;
  if (result.skipped > 0)
    log::warn("dashboard_rows_skipped", {{"count", result.skipped}, {"first_error", result.first_skip_error}});
  return {};
}

auto HistoryStore::load_days(std::optional<int64_t> since) -> std::expected<std::vector<DaySummary>, std::string> {
  std::lock_guard lock(stats_mutex_);
  auto scanned = scan_locked(since);
  if (!scanned) return std::unexpected(scanned.error());
  const auto& days = static_cast<ScanSlot*>(stats_scan_)->result.days;
  std::vector<DaySummary> out;
  out.reserve(days.size());
  for (const auto& [day, d] : days) out.push_back(d);
  return out;
}

std::expected<DashboardStats, std::string> HistoryStore::get_dashboard_stats() {
  tzset();  // follow a change of the machine's time zone
  auto days = load_days(std::nullopt);
  if (!days) return std::unexpected(days.error());

  const int64_t today = local_day(now_ms());
  const int64_t week_start = today - 6;
  DashboardStats s;
  int64_t audio_n = 0, stt_sum = 0, stt_n = 0;
  std::set<int64_t> active;
  for (const auto& d : *days) {
    s.total_count += d.count;
    if (d.day == today) s.today_count += d.count;
    if (d.day >= week_start) {
      s.last_7_days_count += d.count;
      s.last_7_days_output_units += d.units;
      s.last_7_days_audio_ms += d.audio_sum;
    }
    s.total_audio_ms += d.audio_sum;
    audio_n += d.audio_n;
    stt_sum += d.stt_sum;
    stt_n += d.stt_n;
    s.cloud_count += d.cloud;
    s.local_count += d.count - d.cloud;
    s.polish_count += d.polish;
    s.total_output_units += d.units;
    s.total_chars += d.chars;
    active.insert(d.day);
  }

  s.active_days = static_cast<int64_t>(active.size());
  int64_t run = 0, prev = 0;
  for (int64_t day : active) {
    run = (run > 0 && day == prev + 1) ? run + 1 : 1;
    s.longest_streak_days = std::max(s.longest_streak_days, run);
    prev = day;
  }
  if (!active.empty() && *active.rbegin() >= today - 1) {
    for (int64_t day = *active.rbegin(); active.contains(day); --day) ++s.current_streak_days;
  }
  if (stt_n > 0) s.avg_stt_ms = stt_sum / stt_n;
  if (audio_n > 0) s.avg_audio_ms = s.total_audio_ms / audio_n;
  if (s.total_count > 0) s.avg_output_units = static_cast<double>(s.total_output_units) / static_cast<double>(s.total_count);
  return s;
}

std::expected<std::vector<DailyUsage>, std::string> HistoryStore::get_daily_usage(uint32_t days) {
  if (days == 0) return std::vector<DailyUsage>{};
  tzset();
  const int64_t today = local_day(now_ms());
  const int64_t first = today - (static_cast<int64_t>(days) - 1);
  const history::LocalDate first_date = history::date_from_day_number(first);
  if (first_date.year < 1) return std::unexpected("days out of range: " + std::to_string(days));

  // Rows are read from a day before the first local midnight: a midnight
  // that a clock change repeats or skips must not cut the first day short.
  // The grouping by local date decides what counts.
  constexpr int64_t kDayMs = 86'400'000;
  int64_t since = local_midnight_ms(first_date).value_or(first * kDayMs) - kDayMs;
  auto groups = load_days(since);
  if (!groups) return std::unexpected(groups.error());

  std::vector<DailyUsage> out;
  out.reserve(days);
  auto it = groups->begin();
  for (int64_t day = first; day <= today; ++day) {
    while (it != groups->end() && it->day < day) ++it;
    DailyUsage row;
    if (it != groups->end() && it->day == day) row = {{}, it->count, it->audio_sum, it->units};
    row.date = history::format_date(history::date_from_day_number(day));
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<std::vector<EngineUsage>, std::string> HistoryStore::get_engine_usage() {
  std::vector<EngineUsage> out;
  {
    std::lock_guard lock(stats_mutex_);
    auto scanned = scan_locked(std::nullopt);
    if (!scanned) return std::unexpected(scanned.error());
    // The map orders engines by bytes, the order ties keep.
    for (const auto& [engine, g] : static_cast<ScanSlot*>(stats_scan_)->result.engines) {
      EngineUsage u{engine, g.count, std::nullopt};
      if (g.stt_n > 0) u.avg_stt_ms = g.stt_sum / g.stt_n;
      out.push_back(std::move(u));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const EngineUsage& a, const EngineUsage& b) { return a.count > b.count; });
  return out;
}

}  // namespace murmex
