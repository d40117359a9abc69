/*
 * Filters log records, formats each as one masked and escaped line, and writes the lines to hourly
 * files from a background thread. A caller's write() stamps the record, copies it to a live
 * ScopedCapture, applies the filter, prints to the console if asked and queues the line;
 * writer_loop takes whole batches from the queue and passes them to the RollingFileWriter. Disk
 * work happens outside the queue's mutex, so callers do not wait for it. init_logging_at has to
 * run before lines are printed or queued, and flush() waits until the queued ones are written.
 */
#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/paths.h"
#include "utils/secrets.h"

namespace murmex::log {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {
// log_file_name spells the same prefix out in its format string. The two must agree, or clean-up
// no longer recognises the files that the writer creates.
constexpr std::string_view kPrefix = "murmex.log";
constexpr size_t kQueueLimit = 8192;  // lines; beyond that the writer drops

// The numbers are compared with static_cast<int>(level) in Filter::allows, so they must match the
// order of Level; "off" ranks one above error. -1 marks an unknown word, which Filter::parse
// rejects.
int parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") return 0;
  if (l == "debug") return 1;
  if (l == "info") return 2;
  if (l == "warn" || l == "warning") return 3;
  if (l == "error") return 4;
  if (l == "off") return 5;
  return -1;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The non-blocking file writer and the capture hooks.
struct Sink {
  // Guards queue and busy. The writer is used without it, by the writer thread alone once that
  // thread runs.
  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  // True while a batch has left the queue but is not yet written. Without it flush() would take an
  // empty queue for finished work.
  bool busy = false;
  std::optional<RollingFileWriter> writer;
  std::optional<std::thread> thread;
  bool console = false;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: records may come during exit
  return *s;
}

// Set last in init_logging_at with release order; the acquire loads in enabled() and write()
// therefore also see the filter and the console flag set before it.
std::atomic<bool> g_initialized{false};
// Number of live ScopedCapture objects. Reading it first spares write() the capture mutex when
// nobody captures.
std::atomic<int> g_capture_count{0};
Filter& filter() {
  static Filter* f = new Filter(Filter::parse("info").value());
  return *f;
}

std::mutex g_capture_mutex;
std::vector<Record>& capture_records() {
  static auto* v = new std::vector<Record>();
  return *v;
}

void writer_loop() {
  Sink& s = sink();
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.cv.wait(lock, [&] { return !s.queue.empty(); });
    // Taking the whole queue at once keeps the lock short: callers can queue new lines while this
    // batch goes to disk.
    auto batch = std::move(s.queue);
    // A moved-from deque is valid but its content is unspecified, so it is emptied explicitly.
    s.queue.clear();
    s.busy = true;
    lock.unlock();
    // With no usable log folder there is no writer; batches are then discarded, and flush() still
    // returns.
    if (s.writer) {
      for (auto& [t, line] : batch) s.writer->write(t, line);
      s.writer->flush();
    }
    lock.lock();
    s.busy = false;
    // Lines queued during the write leave the queue non-empty; the next pass takes them and the
    // waiters stay asleep until then.
    if (s.queue.empty()) s.idle_cv.notify_all();
  }
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Debug dbg(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return {out};
}

Debug dbg(const fs::path& p) { return dbg(p.string()); }

std::string Field::format_float(double v) {
  char buf[64];
  // %g keeps six significant digits and drops trailing zeros: 0.50 gives "0.5", 1234567 gives
  // "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Derives a filter target from a source path: "/x/src/logging/log.cpp" gives
// "murmex_lib::logging::log". The last "src/" counts, and it must be a whole folder name, so
// "mysrc/a.cpp" gives plain "murmex_lib".
std::string target_for_file(std::string_view file) {
  size_t pos = file.rfind("src/");
  if (pos == std::string_view::npos || (pos > 0 && file[pos - 1] != '/')) return "murmex_lib";
  std::string_view rest = file.substr(pos + 4);
  if (size_t dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  std::string target = "murmex_lib";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string_view part = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    if (!part.empty()) {
      target += "::";
      target += part;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return target;
}

// ---- Filter -------------------------------------------------------------------

std::expected<Filter, std::string> Filter::parse(std::string_view spec) {
  // "warn,murmex_lib::history=debug" yields a global directive of level 3 and a targeted one of
  // level 1, with the targeted one sorted first. The sort is stable, so of two directives with the
  // same target the one written first wins.
  Filter f;
  size_t start = 0;
  bool any = false;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string part = trim(spec.substr(start, comma == spec.npos ? spec.npos : comma - start));
    // After the last part, start moves past spec.size() to end the loop; stopping at size() would
    // give one more, empty part.
    start = comma == spec.npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    Directive d;
    if (size_t eq = part.find('='); eq != std::string::npos) {
      d.target = trim(std::string_view(part).substr(0, eq));
      d.level = parse_level(trim(std::string_view(part).substr(eq + 1)));
      // An empty target is how a global directive is stored, so "=debug" is refused instead of
      // becoming one.
      if (d.target.empty()) return std::unexpected("empty target in log filter");
    } else {
      d.level = parse_level(part);
    }
    if (d.level < 0) return std::unexpected("invalid log level: " + part);
    f.directives_.push_back(std::move(d));
    any = true;
  }
  if (!any) return std::unexpected("empty log filter");
  // Most specific (longest) target first; the global directive last.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env() {
  if (const char* v = std::getenv("MURMEX_LOG"); v && *v) {
    // A value that does not parse is dropped without a message, and "info" applies as if the
    // variable were unset.
    if (auto f = Filter::parse(v)) return *f;
  }
  return Filter::parse("info").value();
}

bool Filter::allows(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.target.empty()) return static_cast<int>(level) >= d.level;
    // The match must end at a "::" boundary: "murmex_lib::log" covers "murmex_lib::log::x" but not
    // "murmex_lib::logging". Since longer targets come first, the first match is the most specific
    // one.
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")))
      return static_cast<int>(level) >= d.level;
  }
  return static_cast<int>(level) >= 2;  // no global directive: info
}

// ---- Formatting ---------------------------------------------------------------

std::string format_time(Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before the epoch leave a negative remainder. One
  // microsecond before it gives secs 0 and frac -1, corrected to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

namespace {
// Length of the well-formed UTF-8 sequence at s[i] (no overlongs, surrogates
// or values past U+10FFFF); 0 when the byte there starts none.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t len;
  // Range allowed for the second byte, narrowed for four lead bytes: E0 80 would be overlong, ED
  // A0 a surrogate, F0 80 overlong and F4 90 past U+10FFFF. Lead bytes C0, C1 and F5 upward match
  // no branch below.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. On a return of 0, cp
    // may hold a partial value and must not be used.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

void append_escaped(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// One record is one line of valid UTF-8: control characters are escaped (a
// forged line break or a terminal sequence never reaches the file) and bytes
// that are not UTF-8 are shown as \x{..}.
void append_clean(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else append_escaped(out, "\\u{%x}", c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = utf8_sequence(text, i, cp);
    // Skips one byte only, so valid text after a broken sequence is kept: the bytes FF 41 give
    // "\x{ff}A".
    if (len == 0) {
      append_escaped(out, "\\x{%x}", c);
      ++i;
    } else if (cp <= 0x9F) {  // C1 controls
      append_escaped(out, "\\u{%x}", static_cast<unsigned>(cp));
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}
}  // namespace

std::string format_line(const Record& r, std::string_view label) {
  std::string line;
  line.reserve(96 + r.message.size());
  line += '[';
  line += label;
  line += "] ";
  line += format_time(r.time);
  line += ' ';
  std::string_view lvl = level_name(r.level);
  // Right-aligns the level to five columns. The subtraction is unsigned, so a name longer than
  // five characters in level_name would wrap it.
  line.append(5 - lvl.size(), ' ');
  line += lvl;
  line += ' ';
  line += r.target;
  line += ": ";
  // Keys a provider echoed never reach the file.
  append_clean(line, secrets::mask_secrets(r.message));
  for (const auto& f : r.fields) {
    line += ' ';
    append_clean(line, f.name);
    line += '=';
    append_clean(line, secrets::mask_secrets(f.value));
  }
  line += '\n';
  return line;
}

// ---- Files --------------------------------------------------------------------

bool is_log_file(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link with a matching name is not treated as a log
  // file and clean-up leaves it alone.
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
  std::string name = p.filename().string();
  return name.starts_with(kPrefix);
}

// The UTC hour is part of the name, and a change of name is what makes open_for start a new file.
std::string log_file_name(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "murmex.log.%04d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour);
  return buf;
}

// Returns a descriptor that the caller must close, or -1. The owner is checked on the open
// descriptor, so the answer concerns the very folder that was opened, even if the name is changed
// meanwhile.
int open_own_log_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A link count of 1 rules out a file that is also reachable under a second name.
bool is_own_log_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

void remove_old_log_files(const fs::path& dir, Clock::time_point now) {
  // Never inside a folder that a link at the log folder's name points to.
  int dfd = open_own_log_dir(dir);
  if (dfd < 0) return;
  ::close(dfd);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // 604800 seconds are seven days. The age comes from the modification time, not from the hour in
  // the name.
  const auto cutoff = now - std::chrono::seconds(604800);
  for (const auto& entry : it) {
    if (!is_log_file(entry.path())) continue;
    std::error_code tec;
    auto ftime = fs::last_write_time(entry.path(), tec);
    if (tec) continue;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before the comparison.
    auto mtime = std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(ftime));
    if (mtime < cutoff) {
      std::error_code rec;
      fs::remove(entry.path(), rec);
      if (rec) log::debug("Failed to remove old log file during cleanup", {{"error", rec.message()}, {"path", entry.path()}});
    }
  }
}

// Fails only when the folder is not there. If just the file is refused, the writer is returned
// without one: write() gives false until a record of another hour selects a new name.
std::expected<RollingFileWriter, std::string> RollingFileWriter::open(fs::path dir, Clock::time_point now) {
  RollingFileWriter w;
  w.dir_ = std::move(dir);
  std::error_code ec;
  fs::create_directories(w.dir_, ec);
  if (!fs::is_directory(w.dir_, ec)) return std::unexpected("cannot open log file in " + w.dir_.string());
  // A name held by something else only costs that hour's file.
  if (!w.open_for(now))
    std::fprintf(stderr, "murmex: cannot write the log file %s; this hour's log lines go to the console only\n",
                 dbg(w.dir_ / w.current_name_).text.c_str());
  return w;
}

RollingFileWriter::RollingFileWriter(RollingFileWriter&& o) noexcept
    : dir_(std::move(o.dir_)), current_name_(std::move(o.current_name_)), file_(o.file_) {
  // Leaves the source without a file, so that its destructor does not close the handle a second
  // time.
  o.file_ = nullptr;
}

RollingFileWriter& RollingFileWriter::operator=(RollingFileWriter&& o) noexcept {
  if (this != &o) {
    if (file_) std::fclose(file_);
    dir_ = std::move(o.dir_);
    current_name_ = std::move(o.current_name_);
    file_ = o.file_;
    o.file_ = nullptr;
  }
  return *this;
}

RollingFileWriter::~RollingFileWriter() {
  if (file_) std::fclose(file_);
}

namespace {
// Appends to a regular file of ours only, in a folder of ours: never through
// a link or into a hard link's other file (whose target would get our lines
// and our mode), never waiting on a FIFO.
std::FILE* open_log_file(const fs::path& dir, const std::string& name) {
  int dfd = open_own_log_dir(dir);
  if (dfd < 0) return nullptr;
  ::fchmod(dfd, 0700);
  // Opens relative to the checked folder's descriptor, so swapping the folder's name after the
  // check has no effect. O_NONBLOCK makes opening a FIFO return at once; it is cleared again after
  // the file has been accepted.
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0600);
  ::close(dfd);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !is_own_log_file(st)) {
    ::close(fd);
    return nullptr;
  }
  ::fchmod(fd, 0600);  // logs are the user's alone
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "a");
  // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
  if (!f) ::close(fd);
  return f;
}
}  // namespace

bool RollingFileWriter::open_for(Clock::time_point t) {
  std::string name = log_file_name(t);
  // A refused name is tried again with the next hour's, not on every line.
  if (name == current_name_) return file_ != nullptr;
  // The old file is closed and the new name recorded even when this fails, so lines of a refused
  // hour do not end up in the previous hour's file.
  std::FILE* f = open_log_file(dir_, name);
  if (file_) std::fclose(file_);
  file_ = f;
  current_name_ = std::move(name);
  return file_ != nullptr;
}

bool RollingFileWriter::write(Clock::time_point t, std::string_view line) {
  // The record's own time picks the file, not the time of writing: a line stamped just before the
  // hour goes to the old hour's file even if it is written later.
  if (!open_for(t)) return false;
  return std::fwrite(line.data(), 1, line.size(), file_) == line.size();
}

void RollingFileWriter::flush() {
  if (file_) std::fflush(file_);
}

// ---- Sink ---------------------------------------------------------------------

bool enabled(Level level, std::string_view target) {
  // A capture receives records of every level, even before logging is initialized, so the filter
  // is not asked.
  if (g_capture_count.load(std::memory_order_acquire) > 0) return true;
  if (!g_initialized.load(std::memory_order_acquire)) return false;
  return filter().allows(level, target);
}

void write(Level level, std::string_view message, Fields fields, std::string_view target) {
  // The time is taken here, before any queueing, and later decides both the printed stamp and the
  // file.
  Record r{Clock::now(), level, std::string(target), std::string(message), std::move(fields)};
  if (g_capture_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(g_capture_mutex);
    capture_records().push_back(r);
  }
  if (!g_initialized.load(std::memory_order_acquire) || !filter().allows(level, target)) return;
  std::string line = format_line(r);
  Sink& s = sink();
  if (s.console) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  {
    std::lock_guard lock(s.mutex);
    // The console output above has already happened, so a line dropped here is missing from the
    // file only.
    if (s.queue.size() >= kQueueLimit) return;  // writer behind: drop rather than block
    s.queue.emplace_back(r.time, std::move(line));
  }
  s.cv.notify_one();
}

std::expected<void, std::string> init_logging_at(const fs::path& dir, bool console) {
  if (g_initialized.load()) return std::unexpected("logging already initialized");
  filter() = Filter::from_env();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Creation can report an error although the folder exists, so the folder itself is checked
  // before complaining.
  if (ec && !fs::is_directory(dir))
    std::fprintf(stderr, "failed to create log directory %s: %s\n", dbg(dir).text.c_str(), ec.message().c_str());
  remove_old_log_files(dir, Clock::now());
  // Without a usable folder the console still gets every line.
  auto writer = RollingFileWriter::open(dir, Clock::now());
  Sink& s = sink();
  {
    std::lock_guard lock(s.mutex);
    if (writer) s.writer.emplace(std::move(*writer));
    s.console = console;
  }
  s.thread.emplace(writer_loop);
  // writer_loop has no exit, so the thread cannot be joined. Lines still queued when the process
  // ends are lost unless flush() is called first.
  s.thread->detach();
  g_initialized.store(true, std::memory_order_release);
  log::info("logging_initialized", {{"log_dir", dir}, {"env", "PROD"}});
  // Reported at the end because logging is running by now, to the console if enabled. A second
  // call would therefore get "already initialized".
  if (!writer) return std::unexpected(writer.error());
  return {};
}

std::expected<void, std::string> init_logging() { return init_logging_at(AppPaths::log_dir(), true); }

void flush() {
  if (!g_initialized.load()) return;
  Sink& s = sink();
  std::unique_lock lock(s.mutex);
  // Waits for an empty queue as well as the batch in progress, so records from other threads can
  // prolong the wait. The lines are then with the operating system, not necessarily on the disk.
  s.idle_cv.wait(lock, [&] { return s.queue.empty() && !s.busy; });
}

ScopedCapture::ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  // Captures share one record list, so creating or destroying one empties it for the others too.
  // Clearing here also removes a record that a concurrent write() added after the last capture had
  // ended.
  capture_records().clear();
  g_capture_count.fetch_add(1);
}

ScopedCapture::~ScopedCapture() {
  g_capture_count.fetch_sub(1);
  std::lock_guard lock(g_capture_mutex);
  capture_records().clear();
}

std::vector<Record> ScopedCapture::records() const {
  std::lock_guard lock(g_capture_mutex);
  return capture_records();
}

bool ScopedCapture::contains(std::string_view message) const { return find(message) != nullptr; }

const Record* ScopedCapture::find(std::string_view message) const {
  // The returned pointer refers to this snapshot and is valid until the next find() or contains()
  // on the same object, which replaces it.
  snapshot_ = records();
  for (const auto& r : snapshot_)
    if (r.message == message) return &r;
  return nullptr;
}

}  // namespace murmex::log
