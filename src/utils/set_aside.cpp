/*
 * Puts a file that cannot be used out of the way, or writes given bytes as such a copy, under a
 * name made of the path, a marker and the UTC second. Both ways get their name from free_name,
 * which reads the folder to number copies of the same second. set_aside then renames the file and
 * its companions and prunes old copies, while keep_copy_aside only writes. Pruning reads names
 * back with the parser that also numbers them, so the written form and the parsed form must change
 * together. The folder listing is the only record of earlier copies.
 */
#include "utils/set_aside.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "utils/confined_files.h"

namespace murmex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".bad-";
// A pattern, not a value: '0' matches any digit, while 'T' and 'Z' must stand as they are. Its 16
// characters must keep in step with the strftime format in utc_stamp.
constexpr std::string_view kStampForm = "00000000T000000Z";

// Fixed width with the largest unit first, so comparing stamps as text compares them by time.
std::string utc_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Looks at the entry itself, so a dangling link counts as taken. So does a path whose status
// cannot be read, since only a definite "not found" means free.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// (time stamp, number) of a set-aside name's tail after ".bad-", or nothing
// when the tail is not exactly of that form.
std::optional<std::pair<std::string, int>> parse_tail(std::string_view tail) {
  if (tail.size() < kStampForm.size()) return std::nullopt;
  const std::string_view stamp = tail.substr(0, kStampForm.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kStampForm[i] == '0' ? !digit : stamp[i] != kStampForm[i]) return std::nullopt;
  }
  std::string_view rest = tail.substr(kStampForm.size());
  // A copy without a number is the first of its second and counts as 0.
  if (rest.empty()) return std::pair{std::string(stamp), 0};
  // At most three digits may follow the dash, so stoi cannot overflow: "-12" gives 12, "-1000" is
  // refused.
  if (rest.front() != '-' || rest.size() > 4 || !all_digits(rest.substr(1))) return std::nullopt;
  return std::pair{std::string(stamp), std::stoi(std::string(rest.substr(1)))};
}

// The copy a name of path's set-aside form belongs to (a companion belongs
// to its file's copy).
std::optional<std::pair<std::string, int>> copy_key(std::string_view name, std::string_view prefix,
                                                    std::initializer_list<std::string_view> companions) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view tail = name.substr(prefix.size());
  for (auto suffix : companions) {
    // At most one suffix is cut off. With "-wal" as companion, "<stamp>-2-wal" and "<stamp>-2"
    // both give (stamp, 2), so they are counted and pruned as one copy.
    if (tail.ends_with(suffix)) {
      tail.remove_suffix(suffix.size());
      break;
    }
  }
  return parse_tail(tail);
}

// A free "<path>.bad-<time>[-n]" whose companions are free too, numbered
// after every copy of the same second: a name freed by pruning is never
// reused, so names keep sorting by age.
std::expected<std::string, std::string> free_name(const fs::path& path,
                                                  std::initializer_list<std::string_view> companions) {
  const std::string stamp = utc_stamp();
  const std::string base = path.string() + std::string(kMarker) + stamp;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = path.filename().string() + std::string(kMarker);
  int next = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto key = copy_key(it->path().filename().string(), prefix, companions);
    // One past the highest number seen, not the first gap: with copies 0 and 2 present the next is
    // 3. A companion whose main file is gone still holds its number.
    if (key && key->first == stamp) next = std::max(next, key->second + 1);
  }
  auto name_free = [&](const std::string& candidate) {
    if (taken(candidate)) return false;
    for (auto suffix : companions)
      if (taken(candidate + std::string(suffix))) return false;
    return true;
  };
  for (int i = next;; ++i) {
    // Numbers end at 999 because parse_tail reads no more than three digits; a longer name would
    // never be found by pruning.
    if (i >= 1000) return std::unexpected(std::string("no free name beside ") + path.string());
    std::string backup = i == 0 ? base : base + "-" + std::to_string(i);
    if (name_free(backup)) return backup;
  }
}

}  // namespace

std::expected<fs::path, std::string> set_aside(const fs::path& path, std::initializer_list<std::string_view> companions) {
  auto backup = free_name(path, companions);
  if (!backup) return std::unexpected(backup.error());
  // The main file goes first, so when this fails the companions are still beside it under their
  // old names.
  if (std::rename(path.c_str(), backup->c_str()) != 0) return std::unexpected(errno_text(errno));
  for (auto suffix : companions) {
    const std::string from = path.string() + std::string(suffix);
    // A companion left behind would be taken for the new file's own.
    if (taken(from)) (void)std::rename(from.c_str(), (*backup + std::string(suffix)).c_str());
  }
  // The new copy is passed as the spare because, after the clock was set back, it may sort as the
  // oldest.
  prune_set_aside(path, companions, *backup);
  return fs::path(*backup);
}

std::expected<fs::path, std::string> keep_copy_aside(const fs::path& path, std::string_view content) {
  auto backup = free_name(path, {});
  if (!backup) return std::unexpected(backup.error());
  // O_EXCL makes the open fail if the name was taken after free_name looked, so an existing copy
  // is not overwritten.
  int fd = ::open(backup->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int err = 0;
  // write may accept only part of the data, so the view shrinks by what was written. An
  // interrupted call is repeated; empty content skips the loop and leaves an empty file.
  for (std::string_view left = content; !left.empty() && err == 0;) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) left.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on failure too, but the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(backup->c_str());  // created by us just now
    return std::unexpected(errno_text(err));
  }
  return fs::path(*backup);
}

void prune_set_aside(const fs::path& path, std::initializer_list<std::string_view> companions, const fs::path& spare,
                     size_t keep) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = path.filename().string() + std::string(kMarker);
  // Newest last; each copy with the names of its members.
  std::map<std::pair<std::string, int>, std::vector<fs::path>> copies;
  std::vector<std::pair<std::string, int>> folders;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto key = copy_key(it->path().filename().string(), prefix, companions);
    if (!key) continue;
    // A folder once set aside is never removed, so it does not count.
    if (std::error_code sec; fs::is_directory(it->symlink_status(sec)))
      folders.push_back(*key);
    else
      copies[*key].push_back(it->path());
  }
  // Drops the whole key, so companions of a folder's copy are neither counted nor removed.
  for (const auto& key : folders) copies.erase(key);
  if (copies.size() <= keep) return;
  // With 5 copies and keep 3, excess is 2 and the two oldest go. If the oldest is the spare, it is
  // passed over and the next two go, which still leaves 3.
  size_t excess = copies.size() - keep;
  const auto spared = copy_key(spare.filename().string(), prefix, companions);
  for (auto& [key, members] : copies) {
    if (excess == 0) break;
    if (key == spared) continue;
    // Counted before the outcome is known: a copy that cannot be removed does not cost a newer one
    // its place.
    --excess;
    for (const auto& member : members) {
      auto removed = confined::remove_inside(fs::absolute(member), fs::absolute(dir));
      if (removed.removed())
        log::info("set_aside_copy_removed", {{"path", member}});
      else if (removed.kind != confined::RemoveOutcome::Kind::Missing)
        log::warn("set_aside_copy_remove_failed", {{"path", member}, {"error", removed.error}});
    }
  }
}

}  // namespace murmex
