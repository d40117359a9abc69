#pragma once
// Keeping a file the program cannot use for the user instead of replacing
// it: renamed to "<name>.bad-<UTC time>" in its own folder (a number added
// when that name is taken). Works on whatever is at the path (a FIFO, a
// folder, a link) without opening it.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace murmex {

// The new path, or the system's error text. Each of `companions` (suffixes
// such as "-wal") that exists beside the path moves with it, keeping its
// suffix after the new name.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::initializer_list<std::string_view> companions = {});

}  // namespace murmex
