#pragma once
// Shared set-up of the history tests: a store in a scratch data directory
// with a settable clock, and a second raw connection to inspect or seed the
// database behind the store's back.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/store.h"
#include "support/temp_dir.h"

namespace murmex::test {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in: " + sql);
    }
  }
  // Every value of the first column, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(stmt, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }
  int64_t integer(const std::string& sql) { return std::stoll(column(sql).at(0)); }

 private:
  sqlite3* db_ = nullptr;
};

struct HistoryFixture {
  TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  std::filesystem::path db_path = data / "transcription_history.db";
  std::filesystem::path recordings = data / "recordings";
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'700'000'000'000);

  HistoryFixture() { std::filesystem::create_directories(recordings); }

  std::shared_ptr<HistoryStore> open() {
    auto clock = now;
    auto store = HistoryStore::open_at(db_path, recordings, [clock] { return *clock; });
    if (!store) throw std::runtime_error("open_at failed: " + store.error());
    return *store;
  }

  // A recording file inside the recordings directory.
  std::string recording(const std::string& name) {
    auto p = recordings / name;
    write_file(p, "RIFF");
    return p.string();
  }
};

}  // namespace murmex::test
