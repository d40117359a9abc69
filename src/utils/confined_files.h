#pragma once
// The one way murmex deletes a user file or folder: only a path that lies
// inside one of its own folders once every link on the way is resolved. The
// last component is never followed, so a link is removed as a link.
#include <filesystem>
#include <string>

namespace murmex::confined {

struct RemoveOutcome {
  enum class Kind { Removed, Missing, Refused, Failed };
  Kind kind = Kind::Removed;
  std::string error;  // empty when removed
  bool removed() const { return kind == Kind::Removed; }
};

enum class Allow { File, Tree };

// Removes target when it lies strictly inside root: a file (or link) with
// Allow::File, anything with Allow::Tree. root itself is never removed.
RemoveOutcome remove_inside(const std::filesystem::path& target, const std::filesystem::path& root,
                            Allow allow = Allow::File);

// Both canonical: whether p is root or lies below it.
bool within(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace murmex::confined
