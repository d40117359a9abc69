#include "history/recording_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace murmex::history {
namespace fs = std::filesystem;

namespace {
RemoveOutcome refused(std::string why) { return {RemoveOutcome::Kind::Refused, std::move(why)}; }

RemoveOutcome from_error(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return {RemoveOutcome::Kind::Missing, ec.message()};
  return {RemoveOutcome::Kind::Failed, ec.message()};
}

// Both paths canonical.
bool inside(const fs::path& root, const fs::path& p) {
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return root_end == root.end();
}
}  // namespace

RemoveOutcome remove_recording_file(const fs::path& file, const fs::path& recordings_dir) {
  if (!file.is_absolute()) return refused("not an absolute path");
  fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return refused("not a file name");

  std::error_code ec;
  fs::path root = fs::canonical(recordings_dir, ec);
  if (ec) return refused("recordings directory unavailable: " + ec.message());
  // The directory that really holds the file, links resolved; the file name
  // itself is not followed, so a link inside the directory is removed as a link.
  fs::path parent = fs::canonical(file.parent_path(), ec);
  if (ec) {
    // A missing parent may still be a path inside the recordings directory
    // whose folder is gone; either way there is nothing to remove.
    if (ec == std::errc::no_such_file_or_directory) return from_error(ec);
    return {RemoveOutcome::Kind::Failed, ec.message()};
  }
  if (!inside(root, parent)) return refused("outside the recordings directory");

  fs::path target = parent / name;
  auto st = fs::symlink_status(target, ec);
  if (ec) return from_error(ec);
  if (!fs::exists(st)) return from_error(std::make_error_code(std::errc::no_such_file_or_directory));
  if (fs::is_directory(st)) return refused("not a file");
  if (::unlink(target.c_str()) != 0) return from_error(std::error_code(errno, std::generic_category()));
  return {};
}

std::optional<fs::path> readable_recording_file(const fs::path& file, const fs::path& recordings_dir) {
  if (!file.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(recordings_dir, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(file, ec);
  if (ec || !inside(root, target) || target == root) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

}  // namespace murmex::history
