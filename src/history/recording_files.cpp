/*
 * Limits reading and deleting recordings to the recordings directory; deletion is left to the
 * confined helper, while the check for reading is made here.
 */
#include "history/recording_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace murmex::history {
namespace fs = std::filesystem;

RemoveOutcome remove_recording_file(const fs::path& file, const fs::path& recordings_dir) {
  return confined::remove_inside(file, recordings_dir, confined::Allow::File);
}

std::optional<fs::path> readable_recording_file(const fs::path& file, const fs::path& recordings_dir) {
  if (!file.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Both paths are resolved before they are compared, so a linked recordings directory still
  // matches; a missing file fails at its own canonical call.
  fs::path root = fs::canonical(recordings_dir, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(file, ec);
  if (ec || !confined::within(root, target) || target == root) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

}  // namespace murmex::history
