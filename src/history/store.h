#pragma once
// The SQLite history of every dictation, with the statistics of the
// dashboard. One connection for everything but the statistics, guarded by
// the store's own mutex; the statistics read on a second connection so that
// an insert never waits for them. Every call blocks for the duration of its SQL.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/sqlite.h"
#include "history/types.h"

namespace murmex {

namespace history {
// The statistics' rows of one local day (a day number), summed.
struct DaySummary {
  int64_t day = 0, count = 0, units = 0, chars = 0, audio_sum = 0, audio_n = 0, stt_sum = 0, stt_n = 0, cloud = 0,
          polish = 0;
};
}  // namespace history

class HistoryStore {
 public:
  // Milliseconds since the Unix epoch (UTC).
  using Clock = std::function<int64_t()>;

  static constexpr int kSchemaVersion = 2;
  static constexpr const char* kFileName = "transcription_history.db";

  // Opens (creating when needed) the database in the data directory and
  // brings its schema to the current version.
  static std::expected<std::shared_ptr<HistoryStore>, std::string> create();
  // Same for an explicit database file; recordings named by entries are only
  // ever deleted inside recordings_dir. An empty clock means the system clock.
  static std::expected<std::shared_ptr<HistoryStore>, std::string> open_at(const std::filesystem::path& db_path,
                                                                          std::filesystem::path recordings_dir,
                                                                          Clock clock = {});

  // The history as start-up opens it; a link to a regular file is followed.
  // A file that holds no usable history (no regular file, no database,
  // damaged, or without the columns we read) is set aside as
  // "<name>.bad-<UTC time>" (closing it first folds its write-ahead log into
  // it; a -wal or -shm still there moves with it), and an empty history
  // starts in its place. A failure that says nothing about the file (locked,
  // no permission, disk full, a link to a disk not mounted) leaves it alone
  // and gives no store.
  struct StartOutcome {
    std::shared_ptr<HistoryStore> store;  // null when no history could be opened
    std::optional<std::filesystem::path> set_aside_to;
    std::string error;  // what was wrong with the old file, or why there is no store
  };
  static StartOutcome open_or_start_over(const std::filesystem::path& db_path, std::filesystem::path recordings_dir,
                                         Clock clock = {});

  // A store over an in-memory copy of the database file (brought to the current
  // schema in memory): reading it never changes the file, its log or the
  // recordings. An empty store when the file does not exist.
  static std::expected<std::shared_ptr<HistoryStore>, std::string> open_snapshot(const std::filesystem::path& db_path,
                                                                                 std::filesystem::path recordings_dir);

  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Returns the new entry's id.
  std::expected<std::string, std::string> insert(NewTranscriptionEntry entry);
  // Newest first.
  std::expected<std::vector<TranscriptionEntry>, std::string> get_history(const HistoryFilter& filter);
  // Entries matching search, engine, status and dates (limit and offset ignored).
  std::expected<int64_t, std::string> get_count(const HistoryFilter& filter);
  std::expected<std::optional<TranscriptionEntry>, std::string> get_entry(const std::string& id);
  std::expected<std::optional<std::string>, std::string> get_audio_path(const std::string& id);
  // Removes the row, then its recording (when inside the recordings directory).
  std::expected<void, std::string> delete_entry(const std::string& id);
  // Rewrites the entry after a successful retry: status "success", no error.
  std::expected<void, std::string> update_entry(const std::string& id, const EntryUpdates& updates);
  std::expected<void, std::string> mark_error(const std::string& id, const std::string& error);
  // Deletes every row and the recordings they name.
  std::expected<void, std::string> clear_all();
  // Deletes rows created more than `days` × 24 h ago and the recordings they
  // name; returns the number of rows deleted.
  std::expected<uint64_t, std::string> cleanup_old_entries(uint64_t days);

  // Statistics (local calendar days of the current time zone).
  std::expected<DashboardStats, std::string> get_dashboard_stats();
  // Exactly `days` rows, oldest first, ending with today.
  std::expected<std::vector<DailyUsage>, std::string> get_daily_usage(uint32_t days);
  std::expected<std::vector<EngineUsage>, std::string> get_engine_usage();

  int64_t now_ms() const;
  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }

 private:
  using DaySummary = history::DaySummary;

  HistoryStore(history::sql::Db db, history::sql::Db stats_db, std::filesystem::path recordings_dir, Clock clock);
  // Registers the statistics scan on the connection; returns its slot.
  static std::expected<void*, std::string> register_stats_functions(history::sql::Db& db);
  // Oldest day first; rows created at or after `since` when given.
  std::expected<std::vector<DaySummary>, std::string> load_days(std::optional<int64_t> since);
  // One pass over the rows into the scan slot; under stats_mutex_.
  std::expected<void, std::string> scan_locked(std::optional<int64_t> since);
  struct OpenError {
    std::string message;
    bool damaged = false;  // the file's content is at fault
  };
  static std::expected<std::shared_ptr<HistoryStore>, OpenError> open_checked(const std::filesystem::path& db_path,
                                                                             std::filesystem::path recordings_dir,
                                                                             Clock clock);
  static std::expected<void, OpenError> migrate(history::sql::Db& db);
  // Deletes the rows matched by `where` (bound to `arg` when given) in one
  // transaction and returns them with the recording paths they held.
  std::expected<std::pair<uint64_t, std::vector<std::string>>, std::string> delete_rows_locked(
      std::string_view where, std::optional<int64_t> arg);
  void remove_recordings(const std::vector<std::string>& paths) const;

  std::mutex mutex_;
  history::sql::Db db_;
  std::mutex stats_mutex_;
  history::sql::Db stats_db_;
  void* stats_scan_ = nullptr;  // owned by stats_db_
  std::filesystem::path recordings_dir_;
  Clock clock_;
};

// Unicode scalar values of a UTF-8 text (an invalid byte counts as one).
uint64_t count_scalar_values(std::string_view text);
// Words and CJK ideographs of a text: each ideograph is one unit, each maximal
// run of other letters and digits is one unit.
uint64_t approximate_output_units(std::string_view text);

}  // namespace murmex
