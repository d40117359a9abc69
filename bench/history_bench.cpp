// History store cost, each headline against the same work done straight on
// SQLite in the same run, taking turns:
// - InsertVsBareSqlite: one insert through the store against the bare
//   prepared INSERT of the same row into the same file;
// - DashboardStatsVsGroupBy: the dashboard statistics against one GROUP BY
//   by local day over 100,000 and 1,000,000 rows;
// - InsertDuringStats: the worst insert while statistics queries run on
//   another thread, ours against the bare insert under the same load.
// DailyUsage30 and EngineUsage print plain times (no baseline).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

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

// The floor: the same statement on the same schema and pragmas, without the
// store, through a connection of its own to the store's file.
class BareInsert {
 public:
  explicit BareInsert(const fs::path& db_path) {
    sqlite3_open(db_path.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO transcription_history (id, created_at, raw_text, final_text, stt_engine, stt_model, "
                       "language, audio_duration_ms, polish_duration_ms, polish_applied, is_cloud, audio_path, status) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                       -1, &stmt_, nullptr);
  }
  ~BareInsert() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  // Nothing, or SQLite's error.
  const char* insert(const murmex::NewTranscriptionEntry& e) {
    std::string id = "00000000-0000-4000-8000-" + std::to_string(1'000'000'000'000 + n_++);
    sqlite3_bind_text(stmt_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt_, 2, kNow);
    sqlite3_bind_text(stmt_, 3, e.raw_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt_, 4, e.final_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt_, 5, e.stt_engine.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt_, 6, e.stt_model->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt_, 7, e.language->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt_, 8, *e.audio_duration_ms);
    sqlite3_bind_int64(stmt_, 9, *e.polish_duration_ms);
    sqlite3_bind_int64(stmt_, 10, 1);
    sqlite3_bind_int64(stmt_, 11, 0);
    sqlite3_bind_text(stmt_, 12, e.audio_path->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt_, 13, "success", -1, SQLITE_STATIC);
    const bool done = sqlite3_step(stmt_) == SQLITE_DONE;
    sqlite3_reset(stmt_);
    return done ? nullptr : sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int64_t n_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One insert through the store and one bare insert into the same file per
// iteration, taking turns on which goes first; "ratio" is the median of ours
// over the median of the bare one.
void BM_InsertVsBareSqlite(benchmark::State& state) {
  ScratchDir dir;
  auto store = open_store(dir.path);
  BareInsert bare(dir.path / "transcription_history.db");
  const auto entry = sample_entry();
  std::vector<double> ours, base;
  bool ours_first = true;
  for (auto _ : state) {
    double t_ours = 0;
    for (int side = 0; side < 2; ++side) {
      const auto t0 = std::chrono::steady_clock::now();
      if ((side == 0) == ours_first) {
        if (auto id = store->insert(entry); !id) state.SkipWithError(id.error().c_str());
        t_ours = seconds_since(t0);
        ours.push_back(t_ours);
      } else {
        if (const char* error = bare.insert(entry)) state.SkipWithError(error);
        base.push_back(seconds_since(t0));
      }
    }
    ours_first = !ours_first;
    state.SetIterationTime(t_ours);
  }
  state.counters["ours_us"] = median(ours) * 1e6;
  state.counters["bare_sqlite_us"] = median(base) * 1e6;
  state.counters["ratio"] = median(ours) / median(base);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertVsBareSqlite)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

// get_dashboard_stats against the baseline, taking turns on which goes
// first; the "ratio" counter is ours over the baseline.
void BM_DashboardStatsVsGroupBy(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  auto& s = seeded(rows);
  sqlite3* db = nullptr;
  sqlite3_open_v2((s.dir.path / "transcription_history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  double ours = 0, base = 0;
  bool ours_first = false;
  for (auto _ : state) {
    double t = 0;
    for (int side = 0; side < 2; ++side) {
      const auto t0 = std::chrono::steady_clock::now();
      if ((side == 0) == ours_first) {
        auto stats = s.store->get_dashboard_stats();
        t = seconds_since(t0);
        ours += t;
        if (!stats || stats->total_count != rows) state.SkipWithError("wrong total");
      } else {
        baseline_query(db);
        base += seconds_since(t0);
      }
    }
    ours_first = !ours_first;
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

// The longest insert while statistics queries run back to back on another
// thread: ours against the bare insert into the same file under the same
// load, taking turns ("ratio" is ours over the bare one). The quiet worst
// cases of both are shown beside.
void BM_InsertDuringStats(benchmark::State& state) {
  auto& s = seeded(static_cast<int>(state.range(0)));
  BareInsert bare(s.dir.path / "transcription_history.db");
  const auto entry = sample_entry();
  struct Worst {
    double ours = 0, bare = 0;
  };
  auto worst_inserts = [&](int n, Worst& w) {
    for (int i = 0; i < n; ++i)
      for (int side = 0; side < 2; ++side) {
        const auto t0 = std::chrono::steady_clock::now();
        if ((side == 0) == (i % 2 == 0)) {
          if (!s.store->insert(entry)) state.SkipWithError("insert failed");
          w.ours = std::max(w.ours, seconds_since(t0));
        } else {
          if (const char* error = bare.insert(entry)) state.SkipWithError(error);
          w.bare = std::max(w.bare, seconds_since(t0));
        }
      }
  };
  Worst quiet, busy;
  for (auto _ : state) {
    worst_inserts(20, quiet);
    std::atomic<bool> stop = false;
    std::thread reader([&] {
      while (!stop) benchmark::DoNotOptimize(s.store->get_dashboard_stats());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    worst_inserts(20, busy);
    stop = true;
    reader.join();
  }
  state.counters["busy_worst_ms"] = busy.ours * 1e3;
  state.counters["busy_bare_worst_ms"] = busy.bare * 1e3;
  state.counters["quiet_worst_ms"] = quiet.ours * 1e3;
  state.counters["quiet_bare_worst_ms"] = quiet.bare * 1e3;
  state.counters["ratio"] = busy.ours / busy.bare;
}
BENCHMARK(BM_InsertDuringStats)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
