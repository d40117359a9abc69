/*
 * Holds learned pairs of a wrong and a corrected term, with counts and timestamps, behind one file
 * path. CorrectionStore reads and writes the list as a whole CorrectionLearningFile, and its
 * private locked wrapper takes the work to run as a callable. The two _unlocked methods leave
 * locking to their caller. Failures come back as text in std::expected, and the free functions
 * work on a plain list of mappings or on a store handed to them.
 */
#pragma once
// Learned corrections in corrections.json, guarded by a process-wide mutex and
// a lock file beside it (other processes).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "correction_learning/hotwords.h"
#include "correction_learning/pairs.h"

namespace murmex {

// Equality compares all six members, so the same pair seen once and seen twice (frequency 1 and 2)
// gives two unequal records. Compare wrong and corrected directly to ask whether two records mean
// the same pair.
struct CorrectionMapping {
  std::string wrong;
  std::string corrected;
  uint32_t frequency = 0;
  int64_t first_seen_at_ms = 0;
  int64_t last_seen_at_ms = 0;
  std::string source;
  bool operator==(const CorrectionMapping&) const = default;
};

struct CorrectionLearningFile {
  uint32_t version = 1;
  int64_t updated_at_ms = 0;
  std::vector<CorrectionMapping> corrections;
};

class StoreFileLock {
 public:
  static std::expected<StoreFileLock, std::string> acquire(const std::filesystem::path& file);
  // Passes the lock on by leaving the source with an empty path, since the state of a moved-from
  // path is otherwise unspecified. Copying is ruled out, so two objects cannot both carry the path
  // after a transfer.
  StoreFileLock(StoreFileLock&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StoreFileLock& operator=(StoreFileLock&&) = delete;
  ~StoreFileLock();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StoreFileLock(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

class CorrectionStore {
 public:
  explicit CorrectionStore(std::filesystem::path file);
  static CorrectionStore shared();  // AppPaths::correction_learning_file()

  // Three outcomes: an error text, an empty optional, or a mapping. Test the expected first and
  // then the optional inside it.
  std::expected<std::optional<CorrectionMapping>, std::string> learn_from_edit(std::string_view old_text,
                                                                               std::string_view new_text);
  std::expected<std::optional<CorrectionMapping>, std::string> upsert_pair(const CorrectionPair& pair);
  std::expected<CorrectionLearningFile, std::string> load_or_empty(int64_t now_ms);
  std::expected<void, std::string> clear();
  std::expected<bool, std::string> delete_corrected_term(std::string_view term);
  std::expected<void, std::string> ensure_file();

  // Callers hold both locks.
  std::expected<CorrectionLearningFile, std::string> load_or_empty_unlocked(int64_t now_ms);
  std::expected<void, std::string> save_unlocked(const CorrectionLearningFile& file);

  const std::filesystem::path& path() const { return path_; }
  // Wall-clock milliseconds; replaceable in tests.
  std::function<int64_t()> now_ms;

 private:
  // The return type follows the callable, so one wrapper can serve methods with different
  // std::expected results.
  template <typename F>
  auto locked(F&& f) -> decltype(f());
  std::filesystem::path path_;
};

CorrectionApplyResult apply_corrections_to_text(std::string_view text, const std::vector<CorrectionMapping>& mappings);
std::expected<CorrectionApplyResult, std::string> apply_shared_hotwords_best_effort_result(std::string_view text);
std::expected<CorrectionApplyResult, std::string> apply_shared_hotwords_best_effort_result(CorrectionStore& store,
                                                                                          std::string_view text);
std::set<std::string> conflicted_wrong_terms(const std::vector<CorrectionMapping>& mappings);
bool is_safe_auto_apply_mapping(std::string_view wrong, std::string_view corrected);

int64_t wall_clock_ms();

}  // namespace murmex
