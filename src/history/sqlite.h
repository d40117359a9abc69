#pragma once
// A thin owner of one sqlite3 connection and its prepared statements. Errors
// come back as the library's own message so callers can prefix them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace murmex::history::sql {

class Db;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Bind by 1-based position; false on failure (see Db::error()).
  bool bind(int index, int64_t value);
  bool bind(int index, std::string_view value);
  bool bind(int index, const std::optional<std::string>& value);
  bool bind(int index, const std::optional<int64_t>& value);
  bool bind_null(int index);

  enum class Step { Row, Done, Error };
  Step step();

  // Column readers. They report a value of the wrong storage type (or invalid
  // UTF-8) as an error text, so a row written by another program cannot slip
  // through as garbage.
  std::expected<std::string, std::string> text(int col) const;
  std::expected<std::optional<std::string>, std::string> opt_text(int col) const;
  std::expected<int64_t, std::string> int64(int col) const;
  std::expected<std::optional<int64_t>, std::string> opt_int64(int col) const;
  std::expected<bool, std::string> boolean(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string type_error(int col, int type) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Read-write, created when missing, without SQLite's own connection mutex
  // (the owner serialises every use).
  static std::expected<Db, std::string> open(const std::string& path);
  // A private in-memory copy of the database file at path, read without writing
  // anything there (no journal change, no checkpoint; an existing write-ahead log
  // is read). An empty database when the file does not exist.
  static std::expected<Db, std::string> snapshot_of(const std::string& path);

  std::expected<void, std::string> exec(const std::string& batch);
  std::expected<Stmt, std::string> prepare(std::string_view sql);

  std::string error() const;  // message of the last failure on this connection
  int error_code() const;     // SQLite's primary result code of that failure
  int64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

bool valid_utf8(std::string_view s);

// Rows a read skipped because they do not fit the record (a blob or invalid
// UTF-8 where text belongs): reported once, as one warning, when the read ends.
class SkippedRows {
 public:
  explicit SkippedRows(const char* event) : event_(event) {}
  SkippedRows(const SkippedRows&) = delete;
  SkippedRows& operator=(const SkippedRows&) = delete;
  ~SkippedRows();
  void add(const std::string& error);

 private:
  const char* event_;
  uint64_t count_ = 0;
  std::string first_error_;
};

}  // namespace murmex::history::sql
