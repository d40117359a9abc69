#pragma once
// Completion markers: every file the downloader finishes gets
// "<name>.download-complete.json" beside it recording how many bytes were
// written and how many the server announced. downloaded_file_is_complete is
// the one rule by which a model file counts as present.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmex::downloader {

struct DownloadCompletionMarker {
  uint8_t version = 1;
  uint64_t bytes = 0;
  std::optional<uint64_t> expected_bytes;  // absent when none (or 0) was announced
};

// Pretty JSON, two-space indent, keys version/bytes/expected_bytes, no final newline.
std::string serialize_marker(const DownloadCompletionMarker& marker);
// Any JSON object with "version" (0..255) and "bytes" (unsigned); "expected_bytes"
// optional or null; unknown keys ignored; repeated keys or wrong types rejected.
std::expected<DownloadCompletionMarker, std::string> parse_marker(std::string_view text);

// D/N -> D/N.download-complete.json; none without parent or last component.
std::optional<std::filesystem::path> completion_marker_path(const std::filesystem::path& path);

bool downloaded_file_is_complete(const std::filesystem::path& path, bool require_min, uint64_t min_bytes);

std::expected<void, std::string> write_completion_marker(const std::filesystem::path& path, uint64_t bytes,
                                                         std::optional<uint64_t> expected_bytes);

// Removes the file, its ".tmp" and its marker; failures are only logged.
void remove_download_artifacts(const std::filesystem::path& path);
void remove_file_if_exists(const std::filesystem::path& path, std::string_view cleanup_event);

}  // namespace murmex::downloader
