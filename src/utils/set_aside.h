#pragma once
// Keeping a file the program cannot use for the user instead of replacing
// it: renamed to "<name>.bad-<UTC time>" in its own folder (a number added
// when that name is taken). Works on whatever is at the path (a FIFO, a
// folder, a link) without opening it. Only the newest few such copies of a
// name are kept, so a value that is bad at every start does not fill the disk.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace murmex {

inline constexpr size_t kKeptSetAsideCopies = 3;

// The new path, or the system's error text. Each of `companions` (suffixes
// such as "-wal") that exists beside the path moves with it, keeping its
// suffix after the new name.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::initializer_list<std::string_view> companions = {});

// Writes `content` as a new set-aside copy of path (mode 0600, flushed)
// without touching path itself; nothing is left behind when that fails.
// Older copies are not pruned: the caller does that once the copy is wanted.
std::expected<std::filesystem::path, std::string> keep_copy_aside(const std::filesystem::path& path,
                                                                  std::string_view content);

// Removes set-aside copies of path (with their companions) beyond the newest
// `keep`, never `spare`; only regular files and links whose names are exactly
// of the set-aside form, through the confined delete helper.
void prune_set_aside(const std::filesystem::path& path, std::initializer_list<std::string_view> companions,
                     const std::filesystem::path& spare, size_t keep = kKeptSetAsideCopies);

}  // namespace murmex
