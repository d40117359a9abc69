#include "utils/confined_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace murmex::confined {
namespace fs = std::filesystem;

namespace {
RemoveOutcome refused(std::string why) { return {RemoveOutcome::Kind::Refused, std::move(why)}; }

RemoveOutcome from_error(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return {RemoveOutcome::Kind::Missing, ec.message()};
  return {RemoveOutcome::Kind::Failed, ec.message()};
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
    // remove_all does not follow links inside the tree.
    fs::remove_all(real, ec);
    if (ec) return from_error(ec);
    return {};
  }
  if (::unlink(real.c_str()) != 0) return from_error(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace murmex::confined
