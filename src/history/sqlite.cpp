/*
 * Wraps SQLite so that connections and statements are released by their owners and failures come
 * back as text. A Db opens the connection and prepares Stmt objects; a caller binds values, steps,
 * and reads columns while a step reports Row. The column readers check the storage type before
 * converting, since SQLite would otherwise coerce silently. A failed bind or step returns no text
 * of its own, so Db::error() must be read before another call on that connection replaces it.
 */
#include "history/sqlite.h"

#include "logging/log.h"

#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <utility>

namespace murmex::history::sql {

// Decodes each sequence and checks the resulting code point, not just the byte pattern. C3 A9
// gives (3 << 6) | 0x29 = 0xE9 and passes; C0 80 decodes to 0, which fits in one byte, and is
// refused as overlong.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// ---- Stmt -----------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement already held is finalized before the new one is taken over; the self-assignment
// check keeps it from being destroyed by its own move. db_ is borrowed, so it is only copied.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

bool Stmt::bind(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }

// SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before step()
// runs.
bool Stmt::bind(int index, std::string_view value) {
  return sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

bool Stmt::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

bool Stmt::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

bool Stmt::bind_null(int index) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }

// Busy, constraint and other failures all become Error; Db::error_code() tells them apart.
Stmt::Step Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Error;
}

// Column positions start at 0 here, unlike bind positions, which start at 1. A null in the third
// column reads "Invalid column type Null at index: 2", followed by the column's name.
std::string Stmt::type_error(int col, int type) const {
  const char* name = sqlite3_column_name(stmt_, col);
  const char* type_name = "Null";
  switch (type) {
    case SQLITE_INTEGER:
      type_name = "Integer";
      break;
    case SQLITE_FLOAT:
      type_name = "Real";
      break;
    case SQLITE_TEXT:
      type_name = "Text";
      break;
    case SQLITE_BLOB:
      type_name = "Blob";
      break;
    default:
      break;
  }
  return std::string("Invalid column type ") + type_name + " at index: " + std::to_string(col) +
         ", name: " + (name ? name : "?");
}

std::expected<std::optional<std::string>, std::string> Stmt::opt_text(int col) const {
  // The type is read first because SQLite leaves it undefined once a value has been converted.
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(type_error(col, type));
  // Text is fetched before its byte count, so the count refers to the UTF-8 form. The explicit
  // length also keeps any embedded zero bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!valid_utf8(s)) {
    const char* name = sqlite3_column_name(stmt_, col);
    return std::unexpected("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " + (name ? name : "?"));
  }
  return std::optional<std::string>(std::move(s));
}

// For columns that must hold a value: a null, which opt_text accepts, is reported as a type error.
std::expected<std::string, std::string> Stmt::text(int col) const {
  auto v = opt_text(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(type_error(col, SQLITE_NULL));
  return std::move(**v);
}

std::expected<std::optional<int64_t>, std::string> Stmt::opt_int64(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  // A real such as 1.0 is refused too, rather than rounded or truncated to an integer.
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(col, type));
  return std::optional<int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<int64_t, std::string> Stmt::int64(int col) const {
  auto v = opt_int64(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(type_error(col, SQLITE_NULL));
  return **v;
}

std::expected<bool, std::string> Stmt::boolean(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// ---- Db -------------------------------------------------------------------------

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // With close_v2, a connection that still has live statements is freed only after the last is
    // finalized, so a Stmt may be destroyed after its Db.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

std::expected<Db, std::string> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied first.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    return std::unexpected(msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  // Another process (a second copy, a backup tool) may hold the lock briefly.
  sqlite3_busy_timeout(raw, 5000);
  return Db(raw);
}

namespace {

// "file:" URI of a path, with every byte outside the unreserved set escaped.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace

std::expected<Db, std::string> Db::snapshot_of(const std::string& path) {
  auto copy = open(":memory:");
  if (!copy) return copy;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return copy;
  // Without a write-ahead log the file is all there is: "immutable" keeps SQLite
  // from creating a log and index beside it. With one (the program is running),
  // a read-only connection reads through it and leaves database and log as they are.
  bool has_wal = std::filesystem::exists(path + "-wal", ec);
  std::string uri = file_uri(path) + (has_wal ? "?mode=ro" : "?mode=ro&immutable=1");
  sqlite3* src = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = src ? sqlite3_errmsg(src) : sqlite3_errstr(rc);
    if (src) sqlite3_close_v2(src);
    return std::unexpected(msg);
  }
  sqlite3_busy_timeout(src, 2000);
  // SQLite records backup errors on the destination connection, so the messages below come from
  // the copy, not from src.
  sqlite3_backup* backup = sqlite3_backup_init(copy->db_, "main", src, "main");
  if (!backup) {
    std::string msg = sqlite3_errmsg(copy->db_);
    sqlite3_close_v2(src);
    return std::unexpected(msg);
  }
  sqlite3_backup_step(backup, -1);
  rc = sqlite3_backup_finish(backup);
  std::string msg = rc == SQLITE_OK ? "" : sqlite3_errmsg(copy->db_);
  sqlite3_close_v2(src);
  if (rc != SQLITE_OK) return std::unexpected(msg);
  return copy;
}

// Runs several statements separated by semicolons. It stops at the first error, and those already
// completed stay in effect unless the batch runs inside a transaction.
std::expected<void, std::string> Db::exec(const std::string& batch) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, batch.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    // The message belongs to the caller and is released after being copied; freeing a null pointer
    // does nothing.
    sqlite3_free(err);
    return std::unexpected(msg);
  }
  return {};
}

std::expected<Stmt, std::string> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement in the text is compiled, so batches belong in exec().
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  return Stmt(db_, stmt);
}

std::string Db::error() const { return db_ ? sqlite3_errmsg(db_) : "no database connection"; }

// Extended codes are switched on in open(), and the low byte holds the primary one: 2067, a unique
// constraint failure, becomes 19, SQLITE_CONSTRAINT.
int Db::error_code() const { return db_ ? (sqlite3_extended_errcode(db_) & 0xff) : SQLITE_CANTOPEN; }

int64_t Db::changes() const { return sqlite3_changes64(db_); }

// Asks SQLite instead of keeping a flag, because some errors make it roll back the transaction by
// itself.
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

SkippedRows::~SkippedRows() {
  // The error names the column, never the row's text.
  if (count_ > 0) log::warn(event_, {{"count", count_}, {"first_error", first_error_}});
}

void SkippedRows::add(const std::string& error) {
  // Only the first error text is kept; later ones just raise the count, so memory use does not
  // grow with the number of damaged rows.
  if (count_++ == 0) first_error_ = error;
}

}  // namespace murmex::history::sql
