/*
 * Keeps transcription history in one SQLite table and deletes the recordings its rows point to.
 * Opening checks the file, brings its schema up to date and yields a store with two connections:
 * db_ for the row methods here, and a query-only one set up for statistics. Row methods lock
 * mutex_ around their use of db_, then prepare, bind and step a statement, returning failures as
 * text. Deletions remove the row first and the audio file afterwards. Open failures also record
 * whether the file's content is to blame, which decides if it may be moved aside and replaced by a
 * new one.
 */
#include "history/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>
#include <uuid/uuid.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <variant>

#include "history/recording_files.h"
#include "logging/log.h"
#include "utils/paths.h"
#include "utils/secrets.h"
#include "utils/set_aside.h"

namespace murmex {
namespace fs = std::filesystem;
using history::sql::Db;
using history::sql::SkippedRows;
using history::sql::Stmt;

namespace {

// The order matters: read_entry picks columns by position, from id at 0 to error at 16. A column
// added or moved here needs the same change there. open_checked also prepares a SELECT of this
// list to check the table's layout.
constexpr const char* kColumns =
    "id, created_at, raw_text, final_text, stt_engine, stt_model, language, audio_duration_ms, "
    "stt_duration_ms, polish_duration_ms, total_duration_ms, polish_applied, polish_engine, is_cloud, "
    "audio_path, status, error";

// The table already has the columns that kMigrationV2 adds, so a new database does not need that
// batch. On a table that exists already, IF NOT EXISTS leaves its columns as they are. Table,
// index and user_version commit together, so a failure cannot leave the version raised without the
// table.
constexpr const char* kMigrationV1 =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS transcription_history ("
    "id TEXT PRIMARY KEY,"
    "created_at INTEGER NOT NULL,"
    "raw_text TEXT NOT NULL,"
    "final_text TEXT NOT NULL,"
    "stt_engine TEXT NOT NULL,"
    "stt_model TEXT,"
    "language TEXT,"
    "audio_duration_ms INTEGER,"
    "stt_duration_ms INTEGER,"
    "polish_duration_ms INTEGER,"
    "total_duration_ms INTEGER,"
    "polish_applied INTEGER NOT NULL DEFAULT 0,"
    "polish_engine TEXT,"
    "is_cloud INTEGER NOT NULL DEFAULT 0,"
    "audio_path TEXT,"
    "status TEXT NOT NULL DEFAULT 'success',"
    "error TEXT"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_history_created_at ON transcription_history(created_at);"
    "PRAGMA user_version = 1;"
    "COMMIT;";

// ADD COLUMN has no IF NOT EXISTS and fails on a column that is already there, so migrate runs
// this only when audio_path is absent. The transaction makes audio_path a fair sign for all three
// columns: they are added together or not at all. Existing rows then read as 'success'.
constexpr const char* kMigrationV2 =
    "BEGIN;"
    "ALTER TABLE transcription_history ADD COLUMN audio_path TEXT;"
    "ALTER TABLE transcription_history ADD COLUMN status TEXT NOT NULL DEFAULT 'success';"
    "ALTER TABLE transcription_history ADD COLUMN error TEXT;"
    "CREATE INDEX IF NOT EXISTS idx_history_status ON transcription_history(status);"
    "COMMIT;";

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // A UUID in text form is 36 characters, plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

// SQLite's verdict on the file's content: not a database, damaged, or a
// schema our statements do not fit. Locks, permissions, a full disk or an
// I/O error say nothing about the content.
bool damage_code(int code) {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_ERROR || code == SQLITE_SCHEMA ||
         code == SQLITE_FORMAT || code == SQLITE_MISMATCH || code == SQLITE_RANGE;
}

// A failed read also gives 0, the value of a new database. migrate then goes on to its V1 batch,
// and the result of that batch decides.
int64_t user_version(Db& db) {
  int64_t version = 0;
  if (auto stmt = db.prepare("PRAGMA user_version"); stmt && stmt->step() == Stmt::Step::Row) {
    if (auto v = stmt->int64(0)) version = *v;
  }
  return version;
}

// A batch that failed half-way may leave its transaction open.
void rollback_if_open(Db& db) {
  // ROLLBACK outside a transaction is itself an error, and SQLite may already have rolled back by
  // itself, hence the check.
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
}

// LIKE sees the search text literally: its wildcards and the escape
// character itself are escaped.
std::string like_pattern(std::string_view search) {
  // The search "50%_a" becomes "%50\%\_a%", which matches that text anywhere in the column. The
  // backslash only works as an escape because append_filter adds an ESCAPE clause after the
  // placeholder.
  std::string out = "%";
  for (char c : search) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// SQL text and its values, grown together so that placeholder numbers and positions in params
// cannot drift apart. Values are bound later by bind_all and are not pasted into the text.
struct Query {
  std::string sql;
  std::vector<std::variant<std::string, int64_t>> params;
  void add(std::string_view clause, std::variant<std::string, int64_t> value) {
    // Pushed before the number is written, so the size already counts this value: the first add
    // produces "?1", as SQLite numbers parameters from 1.
    params.push_back(std::move(value));
    sql += clause;
    sql += '?';
    sql += std::to_string(params.size());
  }
};

// Each condition starts with AND, so the SQL must already end in a WHERE condition; callers use
// "WHERE 1=1". An unset field adds nothing. get_history and get_count share this function, so both
// select by the same conditions.
void append_filter(Query& q, const HistoryFilter& f) {
  if (f.search) {
    q.add(" AND final_text LIKE ", like_pattern(*f.search));
    // Has to follow the placeholder that add has just written, so it is appended to the text
    // directly. In SQL it reads ESCAPE '\'.
    q.sql += " ESCAPE '\\'";
  }
  if (f.engine) {
    // "local" and "cloud" are group names tested against is_cloud; another value must equal
    // stt_engine exactly. An engine stored under one of those two names could not be selected by
    // name.
    if (*f.engine == "local")
      q.sql += " AND is_cloud = 0";
    else if (*f.engine == "cloud")
      q.sql += " AND is_cloud = 1";
    else
      q.add(" AND stt_engine = ", *f.engine);
  }
  if (f.status) q.add(" AND status = ", *f.status);
  // Both date bounds are inclusive and in milliseconds, like created_at.
  if (f.date_from) q.add(" AND created_at >= ", *f.date_from);
  if (f.date_to) q.add(" AND created_at <= ", *f.date_to);
}

// Stops at the first value that does not bind; the caller then reads the reason from the
// connection.
bool bind_all(Stmt& stmt, const Query& q) {
  for (size_t i = 0; i < q.params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const auto& param = q.params[i];
    bool ok = std::holds_alternative<int64_t>(param) ? stmt.bind(index, std::get<int64_t>(param))
                                                      : stmt.bind(index, std::string_view(std::get<std::string>(param)));
    if (!ok) return false;
  }
  return true;
}

// Moves a column's value into out, or its message into error and leaves out alone. The bool result
// lets read_entry chain calls with &&, so the first failure ends the chain and its message is the
// one kept.
template <typename T>
bool take(std::expected<T, std::string> v, T& out, std::string& error) {
  if (!v) {
    error = v.error();
    return false;
  }
  out = std::move(*v);
  return true;
}

// The statement must stand on a row selected with kColumns, since the numbers are positions in
// that list: 11 is polish_applied, 16 is error. One unreadable column fails the whole entry, so a
// partly filled one is not returned.
std::expected<TranscriptionEntry, std::string> read_entry(const Stmt& s) {
  TranscriptionEntry e;
  std::string err;
  bool ok = take(s.text(0), e.id, err) && take(s.int64(1), e.created_at, err) && take(s.text(2), e.raw_text, err) &&
            take(s.text(3), e.final_text, err) && take(s.text(4), e.stt_engine, err) &&
            take(s.opt_text(5), e.stt_model, err) && take(s.opt_text(6), e.language, err) &&
            take(s.opt_int64(7), e.audio_duration_ms, err) && take(s.opt_int64(8), e.stt_duration_ms, err) &&
            take(s.opt_int64(9), e.polish_duration_ms, err) && take(s.opt_int64(10), e.total_duration_ms, err) &&
            take(s.boolean(11), e.polish_applied, err) && take(s.opt_text(12), e.polish_engine, err) &&
            take(s.boolean(13), e.is_cloud, err) && take(s.opt_text(14), e.audio_path, err) &&
            take(s.text(15), e.status, err) && take(s.opt_text(16), e.error, err);
  if (!ok) return std::unexpected(err);
  return e;
}

// Converts days to milliseconds and caps the result instead of overflowing. 30 days give
// 2,592,000,000; the largest count that still fits is 106,751,991,167 days, and one more returns
// the int64 maximum. The result is never negative, which cleanup_old_entries relies on.
int64_t saturating_days_ms(uint64_t days) {
  constexpr int64_t kDayMs = 86'400'000;
  int64_t d = days > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                  ? std::numeric_limits<int64_t>::max()
                  : static_cast<int64_t>(days);
  if (d > std::numeric_limits<int64_t>::max() / kDayMs) return std::numeric_limits<int64_t>::max();
  return d * kDayMs;
}

}  // namespace

HistoryStore::HistoryStore(Db db, Db stats_db, fs::path recordings_dir, Clock clock)
    : db_(std::move(db)), stats_db_(std::move(stats_db)), recordings_dir_(std::move(recordings_dir)), clock_(std::move(clock)) {}

// An empty clock means system time; open_snapshot passes one. A supplied clock must also count
// milliseconds since the epoch, or its rows will not compare with others.
int64_t HistoryStore::now_ms() const { return clock_ ? clock_() : system_now_ms(); }

std::expected<std::shared_ptr<HistoryStore>, std::string> HistoryStore::create() {
  return open_at(AppPaths::data_dir() / kFileName, AppPaths::recordings_dir());
}

// Reduces the open error to its message. A damaged file is reported and stays where it is; only
// open_or_start_over moves one aside.
std::expected<std::shared_ptr<HistoryStore>, std::string> HistoryStore::open_at(const fs::path& db_path,
                                                                               fs::path recordings_dir,
                                                                               Clock clock) {
  auto store = open_checked(db_path, std::move(recordings_dir), std::move(clock));
  if (!store) return std::unexpected(std::move(store.error().message));
  return std::move(*store);
}

// Returns a store, the path of a file moved aside and a message, in these combinations: a normal
// open gives the store alone; a failure that is not damage gives only the message and leaves the
// file alone; a successful new start gives all three, the message saying why the old file was
// given up.
HistoryStore::StartOutcome HistoryStore::open_or_start_over(const fs::path& db_path, fs::path recordings_dir,
                                                            Clock clock) {
  // Directory and clock are copied here because a second attempt may still need them.
  auto first = open_checked(db_path, recordings_dir, clock);
  if (first) return {std::move(*first), std::nullopt, {}};
  OpenError& why = first.error();
  log::error("history_store_open_failed", {{"error", why.message}, {"damaged", why.damaged}});
  if (!why.damaged) return {nullptr, std::nullopt, std::move(why.message)};
  // SQLite would replay a log left beside a new file into it.
  auto moved = set_aside(db_path, {"-wal", "-shm"});
  if (!moved) {
    log::error("history_set_aside_failed", {{"path", db_path}, {"error", moved.error()}});
    return {nullptr, std::nullopt, why.message + "; it could not be moved aside: " + moved.error()};
  }
  log::warn("history_set_aside", {{"path", db_path}, {"backup", *moved}});
  auto fresh = open_checked(db_path, std::move(recordings_dir), std::move(clock));
  if (!fresh) {
    log::error("history_store_open_failed", {{"error", fresh.error().message}, {"damaged", fresh.error().damaged}});
    // The old history has already been moved at this point, so its new path is returned even
    // though there is no store.
    return {nullptr, std::move(*moved), std::move(fresh.error().message)};
  }
  return {std::move(*fresh), std::move(*moved), std::move(why.message)};
}

// The steps build on each other: the path is checked before SQLite touches it, the mode is set
// before SQLite creates side files, and the schema is migrated before it is probed. The statistics
// connection comes last, so it opens on the finished schema. For SQL failures on the main
// connection, the damaged flag follows SQLite's error code.
std::expected<std::shared_ptr<HistoryStore>, HistoryStore::OpenError> HistoryStore::open_checked(
    const fs::path& db_path, fs::path recordings_dir, Clock clock) {
  if (db_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db_path.parent_path(), ec);
    // An error does not matter if the directory is there anyway.
    if (ec && !fs::is_directory(db_path.parent_path())) return std::unexpected(OpenError{ec.message()});
  }
  // Never opened unless it is a plain file: SQLite would wait forever on a
  // FIFO. A link to one is followed (a history kept on another disk); a link
  // that leads nowhere is never opened, as SQLite would create its target.
  bool linked = false;
  // lstat looks at the link itself, not its target. If nothing exists at the path, the block is
  // skipped and the open below creates the file.
  if (struct stat st{}; ::lstat(db_path.c_str(), &st) == 0) {
    linked = S_ISLNK(st.st_mode);
    // Its disk not mounted says nothing about the history on it: left alone.
    if (linked && ::stat(db_path.c_str(), &st) != 0)
      return std::unexpected(OpenError{"failed to open database: a link to a file that cannot be reached", false});
    // For a link, the stat call above has replaced st with the target's data, so this tests the
    // target's type.
    if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{"failed to open database: not a regular file", true});
  }
  // Created (or tightened) 0600 first: SQLite gives its WAL and shared-memory
  // files the database's own mode.
  const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | (linked ? 0 : O_CREAT | O_NOFOLLOW);
  // The mode given to open applies only to a new file, so fchmod tightens an existing one. A
  // failed open is not reported here; Db::open gets the final say. The descriptor is closed before
  // SQLite opens the file, because closing it later would drop the POSIX locks this process holds
  // on it.
  if (int fd = ::open(db_path.c_str(), flags, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // Reads the connection's latest error code, so it has to be called before another statement runs
  // on db.
  auto failed = [](const Db& db, std::string what, const std::string& error) {
    return std::unexpected(OpenError{std::move(what) + error, damage_code(db.error_code())});
  };
  auto db = Db::open(db_path.string());
  if (!db) return std::unexpected(OpenError{"failed to open database: " + db.error()});
  // SQLite reads the file lazily, so content that is not a database can first show up here rather
  // than in Db::open. WAL lets the statistics connection read while db_ writes.
  if (auto r = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !r)
    return failed(*db, "failed to set pragmas: ", r.error());
  if (auto r = migrate(*db); !r) return std::unexpected(std::move(r.error()));
  // A newer version's layout is its own business: left as it is.
  if (user_version(*db) <= kSchemaVersion) {
    // Every column the reads name must be there (a table of another layout).
    if (auto probe = db->prepare(std::string("SELECT ") + kColumns + " FROM transcription_history LIMIT 0"); !probe)
      return failed(*db, "history table unusable: ", probe.error());
    // Its pages must read back: a cut-off copy fails here.
    if (auto count = db->prepare("SELECT COUNT(*) FROM transcription_history");
        !count || count->step() != Stmt::Step::Row)
      return failed(*db, "history table unreadable: ", count ? db->error() : count.error());
  }
  auto stats_db = Db::open(db_path.string());
  if (!stats_db) return std::unexpected(OpenError{"failed to open database: " + stats_db.error()});
  // Makes SQLite refuse changes to the database through this connection; writes go through db_.
  if (auto r = stats_db->exec("PRAGMA query_only=1;"); !r)
    return std::unexpected(OpenError{"failed to set pragmas: " + r.error()});
  auto scan = register_stats_functions(*stats_db);
  if (!scan) return std::unexpected(OpenError{scan.error()});
  std::shared_ptr<HistoryStore> store(
      new HistoryStore(std::move(*db), std::move(*stats_db), std::move(recordings_dir), std::move(clock)));
  store->stats_scan_ = *scan;
  return store;
}

// Works on copies, so migrate upgrades those and leaves the file at its own version. The journal
// setup, file mode and table probes of open_checked do not apply here.
std::expected<std::shared_ptr<HistoryStore>, std::string> HistoryStore::open_snapshot(const fs::path& db_path,
                                                                                     fs::path recordings_dir) {
  auto db = Db::snapshot_of(db_path.string());
  if (!db) return std::unexpected("failed to open database: " + db.error());
  if (auto r = migrate(*db); !r) return std::unexpected(r.error().message);
  // The statistics read a connection of their own: a second in-memory copy.
  auto stats_db = Db::snapshot_of(db_path.string());
  if (!stats_db) return std::unexpected("failed to open database: " + stats_db.error());
  if (auto r = migrate(*stats_db); !r) return std::unexpected(r.error().message);
  auto scan = register_stats_functions(*stats_db);
  if (!scan) return std::unexpected(scan.error());
  std::shared_ptr<HistoryStore> store(new HistoryStore(std::move(*db), std::move(*stats_db), std::move(recordings_dir), {}));
  store->stats_scan_ = *scan;
  return store;
}

// Handles versions 0 and 1 and leaves others untouched. A new file gets the full V1 table, is
// found to have audio_path, skips V2 and ends at version 2. An older table without audio_path goes
// through V2 whichever of the two versions it carries.
std::expected<void, HistoryStore::OpenError> HistoryStore::migrate(Db& db) {
  // The code is read before the roll-back, which would replace it.
  auto failed = [&db](std::string what, const std::string& error) {
    OpenError e{std::move(what) + error, damage_code(db.error_code())};
    rollback_if_open(db);
    return std::unexpected(std::move(e));
  };
  const int64_t version = user_version(db);
  if (version != 0 && version != 1) return {};

  if (version == 0) {
    if (auto r = db.exec(kMigrationV1); !r) return failed("migration v1 failed: ", r.error());
  }

  // Decided by the column and not by the version number, since a version 1 table may or may not
  // have it. If the lookup fails the count stays 0 and V2 is tried.
  int64_t has_audio_path = 0;
  if (auto stmt =
          db.prepare("SELECT COUNT(*) FROM pragma_table_info('transcription_history') WHERE name='audio_path'");
      stmt && stmt->step() == Stmt::Step::Row) {
    if (auto v = stmt->int64(0)) has_audio_path = *v;
  }
  if (has_audio_path <= 0) {
    if (auto r = db.exec(kMigrationV2); !r) return failed("migration v2 failed: ", r.error());
  }
  // Written last and apart from the V2 batch. If the process stops in between, the next open finds
  // audio_path, skips V2 and only sets the version.
  if (auto r = db.exec("PRAGMA user_version = 2"); !r) return failed("failed to set user_version: ", r.error());
  return {};
}

// Returns the new row's id, which the other methods take as their key. Id and time are set before
// the lock is taken, so rows from two threads may be stored in a different order than their
// created_at values.
std::expected<std::string, std::string> HistoryStore::insert(NewTranscriptionEntry e) {
  std::string id = new_uuid();
  int64_t created_at = now_ms();
  // A provider's error may echo the key it was sent.
  if (e.error) e.error = secrets::mask_secrets(*e.error);
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare(
      "INSERT INTO transcription_history (id, created_at, raw_text, final_text, stt_engine, stt_model, language, "
      "audio_duration_ms, stt_duration_ms, polish_duration_ms, total_duration_ms, polish_applied, polish_engine, "
      "is_cloud, audio_path, status, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, ?16, ?17)");
  if (!stmt) return std::unexpected("failed to insert history: " + stmt.error());
  Stmt& s = *stmt;
  // Parameters count from 1, so each number is one above the column's position in kColumns. The
  // chain stops at the first failed bind, and booleans are stored as 0 or 1.
  bool ok = s.bind(1, std::string_view(id)) && s.bind(2, created_at) && s.bind(3, std::string_view(e.raw_text)) &&
            s.bind(4, std::string_view(e.final_text)) && s.bind(5, std::string_view(e.stt_engine)) &&
            s.bind(6, e.stt_model) && s.bind(7, e.language) && s.bind(8, e.audio_duration_ms) &&
            s.bind(9, e.stt_duration_ms) && s.bind(10, e.polish_duration_ms) && s.bind(11, e.total_duration_ms) &&
            s.bind(12, int64_t{e.polish_applied ? 1 : 0}) && s.bind(13, e.polish_engine) &&
            s.bind(14, int64_t{e.is_cloud ? 1 : 0}) && s.bind(15, e.audio_path) &&
            s.bind(16, std::string_view(e.status)) && s.bind(17, e.error);
  if (!ok || s.step() != Stmt::Step::Done) return std::unexpected("failed to insert history: " + db_.error());
  return id;
}

// Returns matching entries, newest first, 50 unless a limit is given. SQLite applies the limit
// before unreadable rows are dropped, so a page can be shorter than the limit although more rows
// follow.
std::expected<std::vector<TranscriptionEntry>, std::string> HistoryStore::get_history(const HistoryFilter& filter) {
  Query q;
  q.sql = std::string("SELECT ") + kColumns + " FROM transcription_history WHERE 1=1";
  append_filter(q, filter);
  q.sql += " ORDER BY created_at DESC";
  // Added after the filters, so its number depends on them: with a search and an offset, the
  // search is ?1, the limit ?2 and the offset ?3. SQLite accepts OFFSET only after LIMIT, which is
  // why a limit is always written.
  q.add(" LIMIT ", filter.limit.value_or(50));
  if (filter.offset) q.add(" OFFSET ", *filter.offset);

  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare(q.sql);
  if (!stmt) return std::unexpected("failed to prepare query: " + stmt.error());
  if (!bind_all(*stmt, q)) return std::unexpected("failed to query history: " + db_.error());
  std::vector<TranscriptionEntry> out;
  SkippedRows skipped("history_rows_skipped");
  for (;;) {
    auto step = stmt->step();
    if (step == Stmt::Step::Done) break;
    if (step == Stmt::Step::Error) return std::unexpected("failed to collect history: " + db_.error());
    auto e = read_entry(*stmt);
    if (!e) {
      // One damaged row (bad UTF-8, a blob) must not hide the others.
      skipped.add(e.error());
      continue;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// Ignores the filter's limit and offset, so it gives the total across pages. Rows that get_history
// skips as unreadable are counted too.
std::expected<int64_t, std::string> HistoryStore::get_count(const HistoryFilter& filter) {
  Query q;
  q.sql = "SELECT COUNT(*) FROM transcription_history WHERE 1=1";
  append_filter(q, filter);
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare(q.sql);
  if (!stmt) return std::unexpected("failed to count history: " + stmt.error());
  if (!bind_all(*stmt, q) || stmt->step() != Stmt::Step::Row)
    return std::unexpected("failed to count history: " + db_.error());
  auto n = stmt->int64(0);
  if (!n) return std::unexpected("failed to count history: " + n.error());
  return *n;
}

// An unknown id gives an empty optional, not an error. An unreadable row is an error here, whereas
// get_history skips it. The id is the primary key, so one step is enough.
std::expected<std::optional<TranscriptionEntry>, std::string> HistoryStore::get_entry(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare(std::string("SELECT ") + kColumns + " FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::unexpected("failed to prepare query: " + stmt.error());
  if (!stmt->bind(1, std::string_view(id))) return std::unexpected("failed to get entry: " + db_.error());
  switch (stmt->step()) {
    case Stmt::Step::Done:
      return std::optional<TranscriptionEntry>();
    case Stmt::Step::Error:
      return std::unexpected("failed to get entry: " + db_.error());
    case Stmt::Step::Row:
      break;
  }
  auto e = read_entry(*stmt);
  if (!e) return std::unexpected("failed to get entry: " + e.error());
  return std::optional<TranscriptionEntry>(std::move(*e));
}

// The result is empty both when the row does not exist and when it has no recording; callers
// cannot tell these apart. It takes the lock itself, so delete_entry calls it before locking.
std::expected<std::optional<std::string>, std::string> HistoryStore::get_audio_path(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare("SELECT audio_path FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::unexpected("failed to get audio path: " + stmt.error());
  if (!stmt->bind(1, std::string_view(id))) return std::unexpected("failed to get audio path: " + db_.error());
  switch (stmt->step()) {
    case Stmt::Step::Done:
      return std::optional<std::string>();
    case Stmt::Step::Error:
      return std::unexpected("failed to get audio path: " + db_.error());
    case Stmt::Step::Row:
      break;
  }
  auto p = stmt->opt_text(0);
  if (!p) return std::unexpected("failed to get audio path: " + p.error());
  return *p;
}

std::expected<void, std::string> HistoryStore::delete_entry(const std::string& id) {
  // Read first, because the path disappears with the row.
  auto path = get_audio_path(id);
  if (!path) return std::unexpected(path.error());
  {
    // The lock ends with this block, so removing the file does not hold up other users of the
    // store. An unknown id deletes nothing and still counts as success.
    std::lock_guard lock(mutex_);
    auto stmt = db_.prepare("DELETE FROM transcription_history WHERE id = ?1");
    if (!stmt) return std::unexpected("failed to delete history entry: " + stmt.error());
    if (!stmt->bind(1, std::string_view(id)) || stmt->step() != Stmt::Step::Done)
      return std::unexpected("failed to delete history entry: " + db_.error());
  }
  // The recording may be the only copy of a failed dictation: it goes only
  // once its row is gone.
  if (*path) {
    // A failure here is only logged: the row is already gone, so the call still succeeds.
    auto outcome = history::remove_recording_file(**path, recordings_dir_);
    if (outcome.kind == history::RemoveOutcome::Kind::Refused)
      log::warn("audio_file_deletion_refused", {{"error", outcome.error}, {"path", log::dbg(**path)}});
    else if (!outcome.removed())
      log::warn("audio_file_deletion_failed", {{"error", outcome.error}, {"path", log::dbg(**path)}});
  }
  return {};
}

// Replaces an entry's texts and engine data and turns it into a success, clearing an earlier
// error. created_at, audio_path, audio_duration_ms and total_duration_ms keep their values. An id
// without a row changes nothing and is not reported.
std::expected<void, std::string> HistoryStore::update_entry(const std::string& id, const EntryUpdates& u) {
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare(
      "UPDATE transcription_history SET raw_text = ?1, final_text = ?2, stt_engine = ?3, stt_model = ?4, "
      "language = ?5, stt_duration_ms = ?6, polish_duration_ms = ?7, polish_applied = ?8, polish_engine = ?9, "
      "is_cloud = ?10, status = 'success', error = NULL WHERE id = ?11");
  if (!stmt) return std::unexpected("failed to update entry: " + stmt.error());
  Stmt& s = *stmt;
  bool ok = s.bind(1, std::string_view(u.raw_text)) && s.bind(2, std::string_view(u.final_text)) &&
            s.bind(3, std::string_view(u.stt_engine)) && s.bind(4, u.stt_model) && s.bind(5, u.language) &&
            s.bind(6, u.stt_duration_ms) && s.bind(7, u.polish_duration_ms) &&
            s.bind(8, int64_t{u.polish_applied ? 1 : 0}) && s.bind(9, u.polish_engine) &&
            s.bind(10, int64_t{u.is_cloud ? 1 : 0}) && s.bind(11, std::string_view(id));
  if (!ok || s.step() != Stmt::Step::Done) return std::unexpected("failed to update entry: " + db_.error());
  return {};
}

// Changes only status and error, so the texts and the recording's path stay for a later
// update_entry. The message is masked as in insert.
std::expected<void, std::string> HistoryStore::mark_error(const std::string& id, const std::string& error) {
  std::lock_guard lock(mutex_);
  auto stmt = db_.prepare("UPDATE transcription_history SET status = 'error', error = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected("failed to mark entry as error: " + stmt.error());
  const std::string masked = secrets::mask_secrets(error);
  if (!stmt->bind(1, std::string_view(masked)) || !stmt->bind(2, std::string_view(id)) ||
      stmt->step() != Stmt::Step::Done)
    return std::unexpected("failed to mark entry as error: " + db_.error());
  return {};
}

// The caller must hold mutex_ and, after success, remove the returned files once it has released
// it. The clause is pasted into both statements, so it must be fixed text, use ?1 exactly when arg
// is set, and bracket any OR, because the SELECT adds another AND condition.
std::expected<std::pair<uint64_t, std::vector<std::string>>, std::string> HistoryStore::delete_rows_locked(
    std::string_view where, std::optional<int64_t> arg) {
  // The message is passed by value, so it is built before the rollback can replace the
  // connection's error.
  auto fail = [&](std::string msg) {
    rollback_if_open(db_);
    return std::unexpected(std::move(msg));
  };
  // Takes the write lock at once, so no other connection can add or change rows between the SELECT
  // and the DELETE. The collected paths therefore belong to the rows deleted.
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());

  std::vector<std::string> paths;
  {
    auto stmt = db_.prepare("SELECT audio_path FROM transcription_history WHERE " + std::string(where) +
                            " AND audio_path IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    if (arg && !stmt->bind(1, *arg)) return fail(db_.error());
    for (;;) {
      auto step = stmt->step();
      if (step == Stmt::Step::Done) break;
      if (step == Stmt::Step::Error) return fail(db_.error());
      // A path that is not text cannot name a recording; skip it.
      if (auto p = stmt->opt_text(0); p && *p) paths.push_back(std::move(**p));
    }
  }
  uint64_t deleted = 0;
  {
    auto stmt = db_.prepare("DELETE FROM transcription_history WHERE " + std::string(where));
    if (!stmt) return fail(stmt.error());
    if (arg && !stmt->bind(1, *arg)) return fail(db_.error());
    if (stmt->step() != Stmt::Step::Done) return fail(db_.error());
    // Counts the rows of the latest change, so it is read right after the DELETE.
    deleted = static_cast<uint64_t>(db_.changes());
  }
  // If the commit fails the paths are dropped with the error, so no recording is removed while its
  // row survives.
  if (auto r = db_.exec("COMMIT"); !r) return fail(r.error());
  return std::make_pair(deleted, std::move(paths));
}

// Called after the commit and outside the lock. A file that cannot be removed is logged and the
// rest are still tried.
void HistoryStore::remove_recordings(const std::vector<std::string>& paths) const {
  for (const auto& p : paths) {
    auto outcome = history::remove_recording_file(p, recordings_dir_);
    using Kind = history::RemoveOutcome::Kind;
    // Successful dictations keep the path of a file deleted long ago.
    if (outcome.kind == Kind::Removed || outcome.kind == Kind::Missing) continue;
    log::warn(outcome.kind == Kind::Refused ? "audio_file_deletion_refused" : "audio_file_deletion_failed",
              {{"error", outcome.error}, {"path", log::dbg(p)}});
  }
}

std::expected<void, std::string> HistoryStore::clear_all() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mutex_);
    auto r = delete_rows_locked("1=1", std::nullopt);
    if (!r) return std::unexpected("failed to clear history: " + r.error());
    paths = std::move(r->second);
  }
  remove_recordings(paths);
  return {};
}

// Deletes entries created before now minus the given days and returns the number of rows, not
// files. With now at 1,700,000,000,000 and 30 days the cutoff is 1,697,408,000,000; a row created
// exactly then stays. Zero days deletes everything older than now.
std::expected<uint64_t, std::string> HistoryStore::cleanup_old_entries(uint64_t days) {
  int64_t now = now_ms();
  int64_t span = saturating_days_ms(days);
  // The subtraction could fall below the int64 minimum, so that case is tested first and capped.
  // The test cannot overflow itself, as span is not negative.
  int64_t cutoff = now < std::numeric_limits<int64_t>::min() + span ? std::numeric_limits<int64_t>::min() : now - span;
  std::pair<uint64_t, std::vector<std::string>> result;
  {
    std::lock_guard lock(mutex_);
    auto r = delete_rows_locked("created_at < ?1", cutoff);
    if (!r) return std::unexpected("failed to cleanup old entries: " + r.error());
    result = std::move(*r);
  }
  remove_recordings(result.second);
  return result.first;
}

}  // namespace murmex
