// History store throughput: inserts (against a bare prepared statement on the
// same schema) and the dashboard queries over 100,000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "history/store.h"

namespace {
namespace fs = std::filesystem;
using murmex::HistoryStore;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kNow = 1'730'000'000'000;
constexpr int kRows = 100'000;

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

// 100,000 rows spread over the 90 days the start-up clean-up keeps.
class FullHistory : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (store_) return;
    dir_ = std::make_unique<ScratchDir>();
    store_ = open_store(dir_->path);
    sqlite3* db = nullptr;
    sqlite3_open((dir_->path / "transcription_history.db").c_str(), &db);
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
    for (int i = 0; i < kRows; ++i) {
      std::string id = "row-" + std::to_string(i);
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, kNow - (static_cast<int64_t>(i) * 90 * kDayMs) / kRows);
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
  }

 protected:
  static std::unique_ptr<ScratchDir> dir_;
  static std::shared_ptr<HistoryStore> store_;
};
std::unique_ptr<ScratchDir> FullHistory::dir_;
std::shared_ptr<HistoryStore> FullHistory::store_;

// The read alone, to show what the aggregation adds.
BENCHMARK_F(FullHistory, LoadDashboardEntries)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store_->load_dashboard_entries(std::nullopt));
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK_F(FullHistory, GetDashboardStats)(benchmark::State& state) {
  for (auto _ : state) {
    auto s = store_->get_dashboard_stats();
    if (!s || s->total_count != kRows) state.SkipWithError("wrong total");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK_F(FullHistory, GetDailyUsage30)(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = store_->get_daily_usage(30);
    if (!rows || rows->size() != 30) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK_F(FullHistory, GetEngineUsage)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store_->get_engine_usage());
}

}  // namespace

BENCHMARK_MAIN();
