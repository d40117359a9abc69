/*
 * Decides whether a downloaded file is whole, with the help of a small JSON record kept beside it.
 * write_completion_marker stores the byte counts, and downloaded_file_is_complete finds the record
 * again through the same completion_marker_path and compares it with the size on disk. A file
 * without a marker is judged by its size alone, so an old marker has to be deleted before its file
 * is replaced, and a new one written only once the file is in place.
 */
#include "utils/download_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "utils/file_input.h"
#include "utils/json_input.h"

namespace murmex::downloader {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMarkerSuffix = ".download-complete.json";

std::string name_text(const fs::path& p) {
  // Invalid UTF-8 becomes U+FFFD so the marker name is always valid text.
  std::string raw = p.filename().string();
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
    // byte such as 0x80 matches no pattern and gets 0, which marks it as broken.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      // Only one byte is skipped, so a good character right after a broken byte survives: the
      // bytes 61 FF 62 become "a", U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// A path that ends in a slash has an empty filename, and "." or ".." names a folder, so none of
// these can carry a marker name.
bool has_last_component(const fs::path& p) {
  auto name = p.filename();
  return !name.empty() && name != "." && name != "..";
}
}  // namespace

std::string serialize_marker(const DownloadCompletionMarker& marker) {
  // The ordered type keeps the keys in the order they are set here; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json j;
  j["version"] = marker.version;
  j["bytes"] = marker.bytes;
  j["expected_bytes"] = marker.expected_bytes ? nlohmann::ordered_json(*marker.expected_bytes) : nullptr;
  return j.dump(2);
}

std::expected<DownloadCompletionMarker, std::string> parse_marker(std::string_view text) {
  using json = nlohmann::json;
  std::set<std::string> top_keys;
  std::optional<std::string> duplicate;
  // The parser silently accepts repeated keys, so this callback records the first repeat. Depth 1
  // means keys of the outermost object; nested objects may repeat theirs. Returning true keeps
  // each parsed value.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      auto key = parsed.get<std::string>();
      if (!top_keys.insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  if (!json_input::nesting_within(text)) return std::unexpected(json_input::too_deep_error());
  json j;
  try {
    j = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return std::unexpected(json_input::error_text(e));
  }
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));

  DownloadCompletionMarker m;
  auto version = j.find("version");
  if (version == j.end()) return std::unexpected(std::string("missing field `version`"));
  // The range is checked on the 64-bit value, since a direct cast to eight bits would turn 256
  // into 0. Negative numbers and fractions such as 1.0 are not unsigned here and are rejected too.
  if (!version->is_number_unsigned() || version->get<uint64_t>() > 255)
    return std::unexpected(std::string("invalid value for `version`: expected u8"));
  m.version = static_cast<uint8_t>(version->get<uint64_t>());

  auto bytes = j.find("bytes");
  if (bytes == j.end()) return std::unexpected(std::string("missing field `bytes`"));
  if (!bytes->is_number_unsigned()) return std::unexpected(std::string("invalid value for `bytes`: expected u64"));
  m.bytes = bytes->get<uint64_t>();

  auto expected = j.find("expected_bytes");
  if (expected != j.end() && !expected->is_null()) {
    if (!expected->is_number_unsigned())
      return std::unexpected(std::string("invalid value for `expected_bytes`: expected u64"));
    m.expected_bytes = expected->get<uint64_t>();
  }
  return m;
}

std::optional<fs::path> completion_marker_path(const fs::path& path) {
  // A bare "model.bin" has no parent path and so gets no marker; downloaded_file_is_complete then
  // goes by size alone.
  if (!has_last_component(path) || !path.has_parent_path()) return std::nullopt;
  return path.parent_path() / (name_text(path) + std::string(kMarkerSuffix));
}

// The size tests come first and can only reject. After them, a marker that exists but cannot be
// read, parsed or matched to the size makes the file incomplete, while an absent one leaves it
// accepted. Links are followed, so a link to a regular file counts.
bool downloaded_file_is_complete(const fs::path& path, bool require_min, uint64_t min_bytes) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  uint64_t size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  if (require_min && size < min_bytes) return false;

  auto marker = completion_marker_path(path);
  if (!marker) return true;
  bool exists = fs::exists(*marker, ec);
  if (ec || !exists) return true;

  // A marker is a few hundred bytes; a FIFO or a huge file there is not one.
  auto content = read_regular_file(*marker, 64 * 1024);
  if (!content) {
    log::warn("download_completion_marker_invalid", {{"marker_path", *marker},
                                                      {"output_path", path},
                                                      {"error", "Failed to read marker: " + content.error()}});
    return false;
  }
  auto parsed = parse_marker(*content);
  if (!parsed) {
    log::warn("download_completion_marker_invalid", {{"marker_path", *marker},
                                                      {"output_path", path},
                                                      {"error", "Failed to parse marker: " + parsed.error()}});
    return false;
  }
  // Catches a file that was cut or replaced after its marker was written.
  if (parsed->bytes != size) {
    log::warn("download_completion_marker_size_mismatch", {{"marker_path", *marker},
                                                            {"output_path", path},
                                                            {"marker_bytes", parsed->bytes},
                                                            {"actual_bytes", size}});
    return false;
  }
  // An announced size of 0 means unknown, as null does. With 900 bytes on disk and recorded but
  // 1000 announced, the file is incomplete.
  if (!parsed->expected_bytes || *parsed->expected_bytes == 0 || *parsed->expected_bytes == size) return true;
  log::warn("download_completion_marker_expected_size_mismatch", {{"marker_path", *marker},
                                                                   {"output_path", path},
                                                                   {"expected_bytes", *parsed->expected_bytes},
                                                                   {"actual_bytes", size}});
  return false;
}

// Writes over the marker in place. If the process stops midway, the cut-off JSON fails to parse
// and the file counts as incomplete, so it is fetched again rather than trusted.
std::expected<void, std::string> write_completion_marker(const fs::path& path, uint64_t bytes,
                                                         std::optional<uint64_t> expected_bytes) {
  auto marker = completion_marker_path(path);
  if (!marker) return std::unexpected(std::string("Invalid output path: no marker parent"));
  if (expected_bytes && *expected_bytes == 0) expected_bytes.reset();
  std::string text = serialize_marker({1, bytes, expected_bytes});
  auto failed = [](int err) -> std::expected<void, std::string> {
    return std::unexpected("Failed to write marker: " + std::string(std::strerror(err)));
  };
  // O_NOFOLLOW makes the open fail when a link stands at the marker's name, so the text is not
  // written through it to another file.
  int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  ::fchmod(fd, 0600);  // one left by an older version may be wider
  for (size_t done = 0; done < text.size();) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close can change it. A write that accepts nothing is reported as
      // EIO, because looping on it might never end.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

void remove_file_if_exists(const fs::path& path, std::string_view cleanup_event) {
  std::error_code ec;
  fs::remove(path, ec);  // a missing file is not an error for fs::remove
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::debug("download_artifact_cleanup_failed",
               {{"error", ec.message()}, {"path", path}, {"cleanup_event", cleanup_event}});
  }
}

// The three removals are independent: one that fails is logged and the others still run.
void remove_download_artifacts(const fs::path& path) {
  remove_file_if_exists(path, "partial_download_cleanup_failed");
  if (path.has_parent_path()) {
    std::string name = has_last_component(path) ? name_text(path) : std::string();
    remove_file_if_exists(path.parent_path() / (name + ".tmp"), "temp_file_cleanup_failed");
  }
  if (auto marker = completion_marker_path(path)) {
    remove_file_if_exists(*marker, "completion_marker_cleanup_failed");
  }
}

}  // namespace murmex::downloader
