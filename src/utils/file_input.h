#pragma once
// Reading a file from disk: only a regular file is read (a FIFO or a device
// at the path would block or never end), never past a size limit.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace murmex {

// The whole file, or an error text: the errno text ("No such file or
// directory" for a missing file), "not a regular file", or
// "larger than N bytes".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace murmex
