// Dashboard statistics computed from the history table on demand.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "history/local_date.h"
#include "history/store.h"

namespace murmex {
using history::sql::SkippedRows;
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

template <typename T>
bool take(std::expected<T, std::string> v, T& out, std::string& error) {
  if (!v) {
    error = v.error();
    return false;
  }
  out = std::move(*v);
  return true;
}

int64_t local_day(int64_t ms) { return history::day_number(history::local_date_from_timestamp(ms)); }

}  // namespace

uint64_t count_scalar_values(std::string_view text) {
  uint64_t n = 0;
  for_each_scalar(text, [&](UChar32) { ++n; });
  return n;
}

uint64_t approximate_output_units(std::string_view text) {
  uint64_t units = 0;
  bool at_boundary = true;
  for_each_scalar(text, [&](UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      at_boundary = true;
    } else if (is_cjk_ideograph(c)) {
      ++units;
      at_boundary = true;
    } else if (is_alphanumeric(c)) {
      if (at_boundary) ++units;
      at_boundary = false;
    } else {
      at_boundary = true;
    }
  });
  return units;
}

std::expected<std::vector<DashboardEntry>, std::string> HistoryStore::load_dashboard_entries(
    std::optional<int64_t> since) {
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare(
      since ? "SELECT created_at, final_text, audio_duration_ms, stt_duration_ms, polish_applied, is_cloud, "
              "stt_engine FROM transcription_history WHERE created_at >= ?1 ORDER BY created_at ASC"
            : "SELECT created_at, final_text, audio_duration_ms, stt_duration_ms, polish_applied, is_cloud, "
              "stt_engine FROM transcription_history ORDER BY created_at ASC");
  if (!stmt) return std::unexpected("failed to prepare dashboard query: " + stmt.error());
  if (since && !stmt->bind(1, *since)) return std::unexpected("failed to query dashboard rows: " + db_.error());
  std::vector<DashboardEntry> out;
  SkippedRows skipped("dashboard_rows_skipped");
  for (;;) {
    auto step = stmt->step();
    if (step == Stmt::Step::Done) break;
    if (step == Stmt::Step::Error) return std::unexpected("failed to read dashboard row: " + db_.error());
    DashboardEntry e;
    std::string err;
    bool ok = take(stmt->int64(0), e.created_at, err) && take(stmt->text(1), e.final_text, err) &&
              take(stmt->opt_int64(2), e.audio_duration_ms, err) && take(stmt->opt_int64(3), e.stt_duration_ms, err) &&
              take(stmt->boolean(4), e.polish_applied, err) && take(stmt->boolean(5), e.is_cloud, err) &&
              take(stmt->text(6), e.stt_engine, err);
    if (!ok) {
      skipped.add(err);
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<DashboardStats, std::string> HistoryStore::get_dashboard_stats() {
  auto entries = load_dashboard_entries(std::nullopt);
  if (!entries) return std::unexpected(entries.error());

  tzset();  // follow a change of the machine's time zone
  const int64_t today = local_day(now_ms());
  const int64_t week_start = today - 6;
  DashboardStats s;
  std::set<int64_t> days;
  int64_t audio_n = 0, stt_sum = 0, stt_n = 0;
  for (const auto& e : *entries) {
    int64_t day = local_day(e.created_at);
    auto units = static_cast<int64_t>(approximate_output_units(e.final_text));
    auto chars = static_cast<int64_t>(count_scalar_values(e.final_text));
    bool in_week = day >= week_start;
    ++s.total_count;
    if (day == today) ++s.today_count;
    if (in_week) {
      ++s.last_7_days_count;
      s.last_7_days_output_units += units;
    }
    if (e.audio_duration_ms) {
      s.total_audio_ms += *e.audio_duration_ms;
      ++audio_n;
      if (in_week) s.last_7_days_audio_ms += *e.audio_duration_ms;
    }
    if (e.stt_duration_ms) {
      stt_sum += *e.stt_duration_ms;
      ++stt_n;
    }
    ++(e.is_cloud ? s.cloud_count : s.local_count);
    if (e.polish_applied) ++s.polish_count;
    s.total_output_units += units;
    s.total_chars += chars;
    days.insert(day);
  }

  s.active_days = static_cast<int64_t>(days.size());
  int64_t run = 0, prev = 0;
  for (int64_t day : days) {
    run = (run > 0 && day == prev + 1) ? run + 1 : 1;
    s.longest_streak_days = std::max(s.longest_streak_days, run);
    prev = day;
  }
  if (!days.empty() && *days.rbegin() >= today - 1) {
    for (int64_t day = *days.rbegin(); days.contains(day); --day) ++s.current_streak_days;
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

  // Rows are loaded from a day before the first local midnight: a midnight
  // that a clock change repeats or skips must not cut the first day short.
  // The grouping by local date below decides what counts.
  constexpr int64_t kDayMs = 86'400'000;
  int64_t since = local_midnight_ms(first_date).value_or(first * kDayMs) - kDayMs;
  auto entries = load_dashboard_entries(since);
  if (!entries) return std::unexpected(entries.error());

  std::map<int64_t, DailyUsage> groups;
  for (const auto& e : *entries) {
    int64_t day = local_day(e.created_at);
    if (day < first || day > today) continue;
    auto& g = groups[day];
    ++g.count;
    if (e.audio_duration_ms) g.audio_ms += *e.audio_duration_ms;
    g.output_units += static_cast<int64_t>(approximate_output_units(e.final_text));
  }
  std::vector<DailyUsage> out;
  out.reserve(days);
  for (int64_t day = first; day <= today; ++day) {
    DailyUsage row;
    if (auto it = groups.find(day); it != groups.end()) row = it->second;
    row.date = history::format_date(history::date_from_day_number(day));
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<std::vector<EngineUsage>, std::string> HistoryStore::get_engine_usage() {
  auto entries = load_dashboard_entries(std::nullopt);
  if (!entries) return std::unexpected(entries.error());
  struct Group {
    int64_t count = 0, stt_sum = 0, stt_n = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& e : *entries) {
    auto& g = groups[e.stt_engine];
    ++g.count;
    if (e.stt_duration_ms) {
      g.stt_sum += *e.stt_duration_ms;
      ++g.stt_n;
    }
  }
  std::vector<EngineUsage> out;
  for (const auto& [engine, g] : groups) {
    EngineUsage u{engine, g.count, std::nullopt};
    if (g.stt_n > 0) u.avg_stt_ms = g.stt_sum / g.stt_n;
    out.push_back(std::move(u));
  }
  // The map already orders engines by bytes; a stable sort keeps that for ties.
  std::stable_sort(out.begin(), out.end(), [](const EngineUsage& a, const EngineUsage& b) { return a.count > b.count; });
  return out;
}

}  // namespace murmex
