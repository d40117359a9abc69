#include "utils/confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace murmex::confined {
namespace fs = std::filesystem;

namespace {
RemoveOutcome refused(std::string why) { return {RemoveOutcome::Kind::Refused, std::move(why)}; }

RemoveOutcome from_error(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return {RemoveOutcome::Kind::Missing, ec.message()};
  return {RemoveOutcome::Kind::Failed, ec.message()};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Opens the folder `name` in `at` as itself, never through a link. A folder
// of ours that we may not read, enter or write (an archive's or an older
// version's read-only folder) is made so first, or it could never be
// emptied.
int open_own_folder(int at, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(at, name, kFlags);
  if (fd < 0 && errno == EACCES) {
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      errno = EACCES;
      return -1;
    }
    ::fchmodat(at, name, (st.st_mode & 07777) | S_IRWXU, 0);
    fd = ::openat(at, name, kFlags);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  return fd;
}

// Removes the folder `name` in `at` with all it holds; links inside are
// removed as links. The first error is kept, the rest still removed.
std::error_code remove_tree_at(int at, const char* name) {
  int fd = open_own_folder(at, name);
  if (fd < 0) return last_error();
  std::error_code first;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    first = last_error();
    ::close(fd);
    return first;
  }
  // Names first: a folder changed while it is read may skip some.
  std::vector<std::pair<std::string, bool>> children;  // name, is a folder
  while (dirent* entry = ::readdir(dir)) {
    const char* child = entry->d_name;
    if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, child, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    children.emplace_back(child, is_dir);
  }
  for (const auto& [child, is_dir] : children) {
    std::error_code ec;
    if (is_dir) ec = remove_tree_at(fd, child.c_str());
    else if (::unlinkat(fd, child.c_str(), 0) != 0) ec = last_error();
    if (ec && ec != std::errc::no_such_file_or_directory && !first) first = ec;
  }
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0) return last_error();
  return {};
}
}  // namespace

bool within(const fs::path& root, const fs::path& p) {
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return root_end == root.end();
}

RemoveOutcome remove_inside(const fs::path& target, const fs::path& root, Allow allow) {
  if (!target.is_absolute()) return refused("not an absolute path");
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return refused("not a file name");

  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return refused("folder unavailable: " + ec.message());
  // The folder that really holds the target, links resolved.
  fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return from_error(ec);
    return {RemoveOutcome::Kind::Failed, ec.message()};
  }
  if (!within(real_root, parent)) return refused("outside " + root.filename().string());

  fs::path real = parent / name;
  auto st = fs::symlink_status(real, ec);
  if (ec) return from_error(ec);
  if (!fs::exists(st)) return from_error(std::make_error_code(std::errc::no_such_file_or_directory));
  if (fs::is_directory(st)) {
    if (allow != Allow::Tree) return refused("not a file");
    int at = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return from_error(last_error());
    ec = remove_tree_at(at, name.c_str());
    ::close(at);
    if (ec) return from_error(ec);
    return {};
  }
  if (::unlink(real.c_str()) != 0) return from_error(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace murmex::confined
