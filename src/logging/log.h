#pragma once
// Structured logging: a snake_case event name plus named fields.
//   log::info("model_loaded", {{"model", name}, {"ms", elapsed}});
// The target is derived from the calling source file (src/utils/paths.cpp ->
// "murmex_lib::utils::paths").
#include <sys/stat.h>

#include <chrono>
#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace murmex::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// A value shown in its debug form (quoted, escaped), as paths are.
struct Debug {
  std::string text;
};
Debug dbg(std::string_view text);
inline Debug dbg(const char* text) { return dbg(std::string_view(text)); }
inline Debug dbg(const std::string& text) { return dbg(std::string_view(text)); }
Debug dbg(const std::filesystem::path& p);

struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v ? v : "") {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
  Field(std::string n, Debug v) : name(std::move(n)), value(std::move(v.text)) {}
  Field(std::string n, const std::filesystem::path& p) : name(std::move(n)), value(dbg(p).text) {}
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  Field(std::string n, T v) : name(std::move(n)), value(std::to_string(v)) {}
  template <typename T>
    requires std::floating_point<T>
  Field(std::string n, T v) : name(std::move(n)), value(format_float(static_cast<double>(v))) {}

  static std::string format_float(double v);
};

using Fields = std::vector<Field>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  Fields fields;
};

// Target for a source file path: the part after the last "src/", without the
// extension, with "::" between components, under "murmex_lib".
std::string target_for_file(std::string_view file);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view message, Fields fields, std::string_view target);

#define MURMEX_LOG_FN(fn, lvl)                                                             \
  inline void fn(std::string_view message, std::initializer_list<Field> fields = {},      \
                 std::source_location loc = std::source_location::current()) {             \
    std::string target = target_for_file(loc.file_name());                                 \
    if (enabled(lvl, target)) write(lvl, message, Fields(fields), target);                 \
  }
MURMEX_LOG_FN(trace, Level::Trace)
MURMEX_LOG_FN(debug, Level::Debug)
MURMEX_LOG_FN(info, Level::Info)
MURMEX_LOG_FN(warn, Level::Warn)
MURMEX_LOG_FN(error, Level::Error)
#undef MURMEX_LOG_FN

// ---- Formatting ---------------------------------------------------------------

// RFC 3339 UTC time with microseconds and "Z".
std::string format_time(std::chrono::system_clock::time_point t);
// "[PROD] <time> <level> <target>: <message> k=v ...\n"
std::string format_line(const Record& record, std::string_view label = "PROD");

// ---- Level filter -------------------------------------------------------------

// Directives: "level" or "target=level", comma separated ("off" silences).
class Filter {
 public:
  static std::expected<Filter, std::string> parse(std::string_view spec);
  static Filter from_env();  // MURMEX_LOG, "info" when unset or unparsable
  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // minimum level; 5 = off
  };
  std::vector<Directive> directives_;
};

// ---- Files --------------------------------------------------------------------

// A regular file (not a link) whose UTF-8 name begins with "murmex.log".
bool is_log_file(const std::filesystem::path& p);
// The log folder opened as itself (O_RDONLY) when it is a folder of ours and
// not a link; -1 otherwise. A folder that is a link belongs to its target.
int open_own_log_dir(const std::filesystem::path& dir);
// Whether an opened log file is ours to write or show: a regular file of
// ours with no other name (a hard link would make it another file's).
bool is_own_log_file(const struct stat& st);
// "murmex.log.YYYY-MM-DD-HH" for the UTC hour of t.
std::string log_file_name(std::chrono::system_clock::time_point t);
// Deletes log files last modified before now - 7 days.
void remove_old_log_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// Hourly rolling file writer: one file per UTC hour, appended to. Only a
// regular file of ours in a folder of ours is written: a link, hard link or
// FIFO at the hour's name, or a link in the folder's place, is left alone
// and that hour's lines are dropped. open fails only when the folder cannot
// be made.
class RollingFileWriter {
 public:
  static std::expected<RollingFileWriter, std::string> open(std::filesystem::path dir,
                                                            std::chrono::system_clock::time_point now);
  RollingFileWriter(RollingFileWriter&&) noexcept;
  RollingFileWriter& operator=(RollingFileWriter&&) noexcept;
  ~RollingFileWriter();
  bool write(std::chrono::system_clock::time_point t, std::string_view line);
  void flush();

 private:
  RollingFileWriter() = default;
  bool open_for(std::chrono::system_clock::time_point t);
  std::filesystem::path dir_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

// ---- Process-wide sink --------------------------------------------------------

// Filter from MURMEX_LOG, console on stdout, hourly files in AppPaths::log_dir
// through a non-blocking writer thread. Error text when the log folder cannot
// be used: logging then runs on the console alone.
std::expected<void, std::string> init_logging();
// Same, with an explicit directory and console switch (tests, tools).
std::expected<void, std::string> init_logging_at(const std::filesystem::path& dir, bool console);
// Waits until the writer thread has written every queued line.
void flush();

// Collects every record (all levels) while alive; for tests.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<Record> records() const;
  bool contains(std::string_view message) const;
  const Record* find(std::string_view message) const;  // valid until next call

 private:
  mutable std::vector<Record> snapshot_;
};

}  // namespace murmex::log
