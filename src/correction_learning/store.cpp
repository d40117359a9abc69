#include "correction_learning/store.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "utils/file_input.h"
#include "utils/json_input.h"
#include "utils/paths.h"
#include "utils/unicode.h"

namespace murmex {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {
// 500 mappings take well under a megabyte.
constexpr size_t kMaxFileBytes = 8 * 1024 * 1024;

std::mutex& store_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

fs::path with_extension(const fs::path& file, const char* ext) {
  fs::path p = file;
  p.replace_extension(ext);
  return p;
}

bool all_cjk(std::string_view text) {
  std::u32string t = unicode::decode(text);
  return !t.empty() && std::all_of(t.begin(), t.end(), is_cjk);
}

bool only_ascii_word_chars(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
           return is_ascii_word_char(static_cast<unsigned char>(c));
         });
}

bool passes_auto_apply(const CorrectionMapping& m, const std::set<std::string>& conflicted) {
  return m.frequency >= 2 && is_word_level_correction_pair(m.wrong, m.corrected) && !conflicted.contains(m.wrong) &&
         is_safe_auto_apply_mapping(m.wrong, m.corrected);
}

// The parser would wrap a negative number or one past 32 bits silently.
uint32_t read_u32(const ojson& v, const char* what) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX)
    throw std::runtime_error(std::string("invalid value for `") + what + "`: expected an integer from 0 to 4294967295");
  return v.get<uint32_t>();
}

std::expected<CorrectionLearningFile, std::string> parse_file(const std::string& text) {
  auto parsed = json_input::parse<ojson>(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    const ojson& j = *parsed;
    CorrectionLearningFile f;
    f.version = read_u32(j.at("version"), "version");
    f.updated_at_ms = j.at("updated_at_ms").get<int64_t>();
    for (const auto& m : j.at("corrections")) {
      CorrectionMapping c;
      c.wrong = m.at("wrong").get<std::string>();
      c.corrected = m.at("corrected").get<std::string>();
      c.frequency = read_u32(m.at("frequency"), "frequency");
      c.first_seen_at_ms = m.at("first_seen_at_ms").get<int64_t>();
      c.last_seen_at_ms = m.at("last_seen_at_ms").get<int64_t>();
      c.source = m.at("source").get<std::string>();
      f.corrections.push_back(std::move(c));
    }
    return f;
  } catch (const std::exception& e) {
    return std::unexpected(json_input::error_text(e));
  }
}

void sort_and_cap(std::vector<CorrectionMapping>& list) {
  std::stable_sort(list.begin(), list.end(), [](const CorrectionMapping& a, const CorrectionMapping& b) {
    if (a.frequency != b.frequency) return a.frequency > b.frequency;
    return a.last_seen_at_ms > b.last_seen_at_ms;
  });
  if (list.size() > 500) list.resize(500);
}
}  // namespace

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Lock file ----------------------------------------------------------------

namespace {
// A lock left by a process that no longer runs (killed, or the program before
// a restart), or something at the lock's path that is not a lock we wrote.
bool lock_holder_gone(const fs::path& lock) {
  auto text = read_regular_file(lock, 64);
  if (!text) return text.error() == "not a regular file";
  std::string_view v = *text;
  if (!v.starts_with("pid=")) return false;  // being written right now
  v.remove_prefix(4);
  pid_t pid = 0;
  size_t digits = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || digits >= 9) break;
    pid = pid * 10 + (c - '0');
    ++digits;
  }
  if (digits == 0 || pid <= 0) return false;
  if (pid == ::getpid()) return false;  // this process: another thread or store holds it
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Creates the lock holding this process's id; 0 or the errno (EEXIST: held).
// The file is written under a name of its own and linked into place, so a
// lock never exists without its holder in it, even when the writer is killed.
int create_lock_file(const fs::path& lock) {
  const std::string holder = "pid=" + std::to_string(::getpid()) + "\n";
  const fs::path staged = lock.string() + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(staged.c_str());
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // On a full disk the lock still works, only without its holder.
  [[maybe_unused]] auto written = ::write(fd, holder.data(), holder.size());
  ::close(fd);
  int err = ::link(staged.c_str(), lock.c_str()) == 0 ? 0 : errno;
  ::unlink(staged.c_str());
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    // No hard links here: create the lock itself.
    fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    [[maybe_unused]] auto n = ::write(fd, holder.data(), holder.size());
    ::close(fd);
    return 0;
  }
  return err;
}
}  // namespace

std::expected<StoreFileLock, std::string> StoreFileLock::acquire(const fs::path& file) {
  fs::path lock = with_extension(file, "json.lock");
  std::error_code ec;
  fs::create_directories(lock.parent_path(), ec);
  if (ec) return std::unexpected("failed to create correction memory lock dir: " + ec.message());
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int err = create_lock_file(lock);
    if (err == 0) return StoreFileLock(lock);
    if (err != EEXIST) return std::unexpected("failed to create correction memory lock: " + std::string(std::strerror(err)));
    if (lock_holder_gone(lock)) {
      std::error_code rec;
      fs::remove(lock, rec);
      continue;
    }
    std::error_code tec;
    auto mtime = fs::last_write_time(lock, tec);
    if (!tec) {
      auto age = std::chrono::file_clock::now() - mtime;
      if (age > std::chrono::seconds(30)) fs::remove(lock, tec);
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(750))
      return std::unexpected("timed out waiting for correction memory lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

StoreFileLock::~StoreFileLock() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

// ---- Store --------------------------------------------------------------------

CorrectionStore::CorrectionStore(fs::path file) : now_ms(wall_clock_ms), path_(std::move(file)) {}

CorrectionStore CorrectionStore::shared() { return CorrectionStore(AppPaths::correction_learning_file()); }

template <typename F>
auto CorrectionStore::locked(F&& f) -> decltype(f()) {
  std::lock_guard guard(store_mutex());
  auto lock = StoreFileLock::acquire(path_);
  if (!lock) return std::unexpected(lock.error());
  return f();
}

std::expected<CorrectionLearningFile, std::string> CorrectionStore::load_or_empty_unlocked(int64_t now) {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return CorrectionLearningFile{1, now, {}};
  // Never blocks on a FIFO or a device at the path.
  auto text = read_regular_file(path_, kMaxFileBytes);
  if (!text) return std::unexpected("failed to read correction learning file: " + text.error());
  auto file = parse_file(*text);
  if (!file) return std::unexpected("failed to parse correction learning file: " + file.error());
  size_t before = file->corrections.size();
  std::erase_if(file->corrections, [](const CorrectionMapping& m) {
    return m.frequency == 0 || !is_word_level_correction_pair(m.wrong, m.corrected);
  });
  if (file->corrections.size() != before) {
    if (auto saved = save_unlocked(*file); !saved) return std::unexpected(saved.error());
  }
  return file;
}

std::expected<void, std::string> CorrectionStore::save_unlocked(const CorrectionLearningFile& file) {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected("failed to create correction learning dir: " + ec.message());
  std::string text;
  try {
    ojson j;
    j["version"] = file.version;
    j["updated_at_ms"] = file.updated_at_ms;
    j["corrections"] = ojson::array();
    for (const auto& m : file.corrections) {
      ojson o;
      o["wrong"] = m.wrong;
      o["corrected"] = m.corrected;
      o["frequency"] = m.frequency;
      o["first_seen_at_ms"] = m.first_seen_at_ms;
      o["last_seen_at_ms"] = m.last_seen_at_ms;
      o["source"] = m.source;
      j["corrections"].push_back(std::move(o));
    }
    text = j.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected("failed to serialize correction learning file: " + std::string(e.what()));
  }
  fs::path tmp = with_extension(path_, "json.tmp");
  // Created afresh: whatever a killed save or anyone else left there is not opened.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("failed to write correction learning temp file: " + std::string(std::strerror(errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      fs::remove(tmp, ec);
      return std::unexpected("failed to write correction learning temp file: " + err);
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  fs::rename(tmp, path_, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected("failed to replace correction learning file: " + ec.message());
  }
  return {};
}

std::expected<CorrectionLearningFile, std::string> CorrectionStore::load_or_empty(int64_t now) {
  return locked([&] { return load_or_empty_unlocked(now); });
}

std::expected<std::optional<CorrectionMapping>, std::string> CorrectionStore::upsert_pair(const CorrectionPair& pair) {
  using R = std::expected<std::optional<CorrectionMapping>, std::string>;
  if (!is_word_level_correction_pair(pair.wrong, pair.corrected)) return std::nullopt;
  if ((is_pure_digits(pair.wrong) && is_pure_number_words(pair.corrected)) ||
      (is_pure_number_words(pair.wrong) && is_pure_digits(pair.corrected)))
    return std::nullopt;
  return locked([&]() -> R {
    int64_t now = now_ms();
    auto file = load_or_empty_unlocked(now);
    if (!file) return std::unexpected(file.error());
    CorrectionMapping result;
    auto it = std::find_if(file->corrections.begin(), file->corrections.end(), [&](const CorrectionMapping& m) {
      return m.wrong == pair.wrong && m.corrected == pair.corrected;
    });
    if (it != file->corrections.end()) {
      if (it->frequency < UINT32_MAX) ++it->frequency;
      it->last_seen_at_ms = now;
      result = *it;
    } else {
      result = CorrectionMapping{pair.wrong, pair.corrected, 1, now, now, "post_delivery_edit"};
      file->corrections.push_back(result);
    }
    file->updated_at_ms = now;
    sort_and_cap(file->corrections);
    if (auto saved = save_unlocked(*file); !saved) return std::unexpected(saved.error());
    // A mapping that did not make the cut was not learned: report nothing.
    bool kept = std::any_of(file->corrections.begin(), file->corrections.end(), [&](const CorrectionMapping& m) {
      return m.wrong == result.wrong && m.corrected == result.corrected;
    });
    if (!kept) return std::nullopt;
    return result;
  });
}

std::expected<std::optional<CorrectionMapping>, std::string> CorrectionStore::learn_from_edit(std::string_view old_text,
                                                                                              std::string_view new_text) {
  auto pair = extract_correction_pair(old_text, new_text);
  if (!pair) return std::nullopt;
  return upsert_pair(*pair);
}

std::expected<void, std::string> CorrectionStore::clear() {
  return locked([&]() -> std::expected<void, std::string> {
    std::error_code ec;
    if (fs::exists(path_, ec) && !fs::remove(path_, ec) && ec)
      return std::unexpected("failed to clear correction memory: " + ec.message());
    if (ec) return std::unexpected("failed to clear correction memory: " + ec.message());
    return {};
  });
}

std::expected<bool, std::string> CorrectionStore::delete_corrected_term(std::string_view raw) {
  std::string term = unicode::trim(raw);
  if (term.empty()) return false;
  return locked([&]() -> std::expected<bool, std::string> {
    int64_t now = now_ms();
    auto file = load_or_empty_unlocked(now);
    if (!file) return std::unexpected(file.error());
    size_t removed = std::erase_if(file->corrections, [&](const CorrectionMapping& m) {
      return unicode::equals_ignore_ascii_case(m.corrected, term);
    });
    if (removed == 0) return false;
    file->updated_at_ms = now;
    if (auto saved = save_unlocked(*file); !saved) return std::unexpected(saved.error());
    return true;
  });
}

std::expected<void, std::string> CorrectionStore::ensure_file() {
  return locked([&]() -> std::expected<void, std::string> {
    std::error_code ec;
    if (fs::exists(path_, ec)) return {};
    return save_unlocked(CorrectionLearningFile{1, now_ms(), {}});
  });
}

// ---- Applying -----------------------------------------------------------------

std::set<std::string> conflicted_wrong_terms(const std::vector<CorrectionMapping>& mappings) {
  std::map<std::string, std::set<std::string>> targets;
  for (const auto& m : mappings) targets[m.wrong].insert(m.corrected);
  std::set<std::string> out;
  for (const auto& [wrong, set] : targets)
    if (set.size() >= 2) out.insert(wrong);
  return out;
}

bool is_safe_auto_apply_mapping(std::string_view wrong, std::string_view corrected) {
  if (all_cjk(wrong) && all_cjk(corrected)) return unicode::char_count(wrong) > 2;
  return true;
}

CorrectionApplyResult apply_corrections_to_text(std::string_view text, const std::vector<CorrectionMapping>& mappings) {
  auto conflicted = conflicted_wrong_terms(mappings);
  std::vector<CorrectionMapping> sorted = mappings;
  std::stable_sort(sorted.begin(), sorted.end(), [](const CorrectionMapping& a, const CorrectionMapping& b) {
    size_t la = unicode::char_count(a.wrong), lb = unicode::char_count(b.wrong);
    if (la != lb) return la > lb;
    return a.frequency > b.frequency;
  });
  CorrectionApplyResult result{std::string(text), {}};
  size_t taken = 0;
  for (const auto& m : sorted) {
    if (taken >= 50) break;
    if (!passes_auto_apply(m, conflicted)) continue;
    ++taken;
    bool bounded = only_ascii_word_chars(m.wrong);
    const std::string& cur = result.text;
    std::string out;
    size_t pos = 0, search = 0;
    bool changed = false;
    while (true) {
      size_t f = cur.find(m.wrong, search);
      if (f == std::string::npos) break;
      size_t end = f + m.wrong.size();
      bool replace = true;
      if (bounded) {
        // The byte before/after: a UTF-8 continuation or lead byte is never an ASCII word char.
        if (f > 0 && is_ascii_word_char(static_cast<unsigned char>(cur[f - 1]))) replace = false;
        if (end < cur.size() && is_ascii_word_char(static_cast<unsigned char>(cur[end]))) replace = false;
      }
      if (replace) {
        out.append(cur, pos, f - pos);
        out += m.corrected;
        pos = end;
        changed = changed || m.wrong != m.corrected;
      }
      search = end;
    }
    if (changed) {
      out.append(cur, pos, std::string::npos);
      result.text = std::move(out);
      result.applied.emplace_back(m.wrong, m.corrected);
    }
  }
  return result;
}

std::expected<CorrectionApplyResult, std::string> apply_shared_hotwords_best_effort_result(CorrectionStore& store,
                                                                                          std::string_view text) {
  auto file = store.load_or_empty(store.now_ms());
  if (!file) return std::unexpected(file.error());
  auto conflicted = conflicted_wrong_terms(file->corrections);
  std::vector<HotwordEntry> entries;
  for (const auto& m : file->corrections) {
    if (!passes_auto_apply(m, conflicted)) continue;
    auto entry = HotwordEntry::create(m.corrected, {m.wrong}, m.frequency, m.source);
    if (!entry) continue;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const HotwordEntry& e) { return unicode::equals_ignore_ascii_case(e.term, entry->term); });
    if (it == entries.end()) {
      entries.push_back(std::move(*entry));
      continue;
    }
    for (const auto& a : entry->aliases) {
      bool present = std::any_of(it->aliases.begin(), it->aliases.end(),
                                 [&](const std::string& x) { return unicode::equals_ignore_ascii_case(x, a); });
      if (!present) it->aliases.push_back(a);
    }
    uint64_t w = static_cast<uint64_t>(it->weight) + entry->weight;
    it->weight = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const HotwordEntry& a, const HotwordEntry& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.term < b.term;
  });
  if (entries.size() > 50) entries.resize(50);
  return apply_hotwords_to_text(text, entries);
}

std::expected<CorrectionApplyResult, std::string> apply_shared_hotwords_best_effort_result(std::string_view text) {
  CorrectionStore store = CorrectionStore::shared();
  return apply_shared_hotwords_best_effort_result(store, text);
}

}  // namespace murmex
