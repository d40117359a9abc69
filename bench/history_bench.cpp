// History store throughput: inserts (against a bare prepared statement on the
// same schema) and the dashboard queries over 100,000 and 1,000,000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <string>

#include "history/store.h"

namespace {
namespace fs = std::filesystem;
using murmex::HistoryStore;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kNow = 1'730'000'000'000;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "murmex-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<HistoryStore> open_store(const fs::path& dir) {
  auto store = HistoryStore::open_at(dir / "transcription_history.db", dir / "recordings", [] { return kNow; });
  if (!store) throw std::runtime_error(store.error());
  return *store;
}

murmex::NewTranscriptionEntry sample_entry() {
  return {.raw_text = "so I think we should ship the release on friday",
          .final_text = "So I think we should ship the release on Friday.",
          .stt_engine = "sensevoice",
          .stt_model = "sense-voice-small",
          .language = "auto",
          .audio_duration_ms = 3200,
          .polish_duration_ms = 450,
          .polish_applied = true,
          .audio_path = "/tmp/none.wav"};
}

void BM_InsertStore(benchmark::State& state) {
  ScratchDir dir;
  auto store = open_store(dir.path);
  for (auto _ : state) {
    auto id = store->insert(sample_entry());
    if (!id) state.SkipWithError(id.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertStore);

// The floor: the same statement on the same schema and pragmas, without the store.
void BM_InsertRawSqlite(benchmark::State& state) {
  ScratchDir dir;
  open_store(dir.path);  // schema and WAL
  sqlite3* db = nullptr;
  sqlite3_open((dir.path / "transcription_history.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO transcription_history (id, created_at, raw_text, final_text, stt_engine, stt_model, "
                     "language, audio_duration_ms, polish_duration_ms, polish_applied, is_cloud, audio_path, status) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                     -1, &stmt, nullptr);
  auto e = sample_entry();
  int64_t n = 0;
  for (auto _ : state) {
    std::string id = "00000000-0000-4000-8000-" + std::to_string(1'000'000'000'000 + n++);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, kNow);
    sqlite3_bind_text(stmt, 3, e.raw_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, e.final_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, e.stt_engine.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, e.stt_model->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 7, e.language->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 8, *e.audio_duration_ms);
    sqlite3_bind_int64(stmt, 9, *e.polish_duration_ms);
    sqlite3_bind_int64(stmt, 10, 1);
    sqlite3_bind_int64(stmt, 11, 0);
    sqlite3_bind_text(stmt, 12, e.audio_path->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 13, "success", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertRawSqlite);

// Rows spread over the 90 days the start-up clean-up keeps.
std::shared_ptr<HistoryStore> seeded_store(const fs::path& dir, int rows) {
  auto store = open_store(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir / "transcription_history.db").c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO transcription_history (id, created_at, raw_text, final_text, stt_engine, "
                     "audio_duration_ms, stt_duration_ms, polish_applied, is_cloud) "
                     "VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &stmt, nullptr);
  const char* engines[] = {"sensevoice", "whisper", "cloud-elevenlabs", "ane"};
  const char* texts[] = {"So I think we should ship the release on Friday.", "我们明天下午三点开会讨论一下这个问题",
                         "Remind me to call Anna at 5 pm about the e-mail.", ""};
  for (int i = 0; i < rows; ++i) {
    std::string id = "row-" + std::to_string(i);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, kNow - (static_cast<int64_t>(i) * 90 * kDayMs) / rows);
    sqlite3_bind_text(stmt, 3, texts[i % 4], -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, engines[i % 4], -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 5, 1000 + i % 5000);
    if (i % 3)
      sqlite3_bind_int64(stmt, 6, 100 + i % 700);
    else
      sqlite3_bind_null(stmt, 6);
    sqlite3_bind_int64(stmt, 7, i % 2);
    sqlite3_bind_int64(stmt, 8, i % 4 == 2);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return store;
}

struct Seeded {
  ScratchDir dir;
  std::shared_ptr<HistoryStore> store;
  explicit Seeded(int rows) : store(seeded_store(dir.path, rows)) {}
};

Seeded& seeded(int rows) {
  static std::map<int, std::unique_ptr<Seeded>> cache;
  auto& slot = cache[rows];
  if (!slot) slot = std::make_unique<Seeded>(rows);
  return *slot;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline: one GROUP BY by local day straight on SQLite, summing what
// the dashboard shows (text length standing in for the word count).
void baseline_query(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT date(created_at / 1000, 'unixepoch', 'localtime') AS d, count(*), sum(length(final_text)), "
                     "sum(audio_duration_ms), count(audio_duration_ms), sum(stt_duration_ms), count(stt_duration_ms), "
                     "sum(is_cloud), sum(polish_applied) FROM transcription_history GROUP BY d",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 1));
  sqlite3_finalize(stmt);
}

// get_dashboard_stats against the baseline, alternating within one run; the
// "ratio" counter is ours over the baseline.
void BM_DashboardStatsVsGroupBy(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  auto& s = seeded(rows);
  sqlite3* db = nullptr;
  sqlite3_open_v2((s.dir.path / "transcription_history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  double ours = 0, base = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    baseline_query(db);
    base += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto stats = s.store->get_dashboard_stats();
    double t = seconds_since(t0);
    ours += t;
    if (!stats || stats->total_count != rows) state.SkipWithError("wrong total");
    state.SetIterationTime(t);
  }
  sqlite3_close(db);
  auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["baseline_ms"] = base / n * 1e3;
  state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_DashboardStatsVsGroupBy)->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DailyUsage30(benchmark::State& state) {
  auto& s = seeded(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = s.store->get_daily_usage(30);
    if (!rows || rows->size() != 30) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DailyUsage30)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_EngineUsage(benchmark::State& state) {
  auto& s = seeded(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.store->get_engine_usage());
}
BENCHMARK(BM_EngineUsage)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The longest an insert takes while statistics queries run back to back on
// another thread, against the longest insert on a quiet store ("ratio").
void BM_InsertDuringStats(benchmark::State& state) {
  auto& s = seeded(static_cast<int>(state.range(0)));
  auto worst_insert = [&](int n) {
    double worst = 0;
    for (int i = 0; i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!s.store->insert(sample_entry())) state.SkipWithError("insert failed");
      worst = std::max(worst, seconds_since(t0));
    }
    return worst;
  };
  double quiet = 0, busy = 0;
  for (auto _ : state) {
    quiet = std::max(quiet, worst_insert(20));
    std::atomic<bool> stop = false;
    std::thread reader([&] {
      while (!stop) benchmark::DoNotOptimize(s.store->get_dashboard_stats());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    busy = std::max(busy, worst_insert(20));
    stop = true;
    reader.join();
  }
  state.counters["quiet_worst_ms"] = quiet * 1e3;
  state.counters["busy_worst_ms"] = busy * 1e3;
  state.counters["ratio"] = busy / quiet;
}
BENCHMARK(BM_InsertDuringStats)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
