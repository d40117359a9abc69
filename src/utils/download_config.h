#pragma once
// Where model files come from. A file is named by repository, path and
// revision on the public model host; the mirror serves the same paths. The
// host bases (and the release-download host for archives) can be replaced
// through environment variables for users behind firewalls:
//   MURMEX_MODEL_HOST, MURMEX_MODEL_MIRROR, MURMEX_RELEASE_HOST
// An override must be https, or plain http to a loopback address; anything
// else is ignored with a warning.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmex::download_config {

inline constexpr std::string_view kDefaultModelHost = "https://huggingface.co";
inline constexpr std::string_view kDefaultModelMirror = "https://hf-mirror.com";
inline constexpr std::string_view kDefaultReleaseHost = "https://github.com";

// The effective bases, without a trailing slash.
std::string model_host_base();
std::string model_mirror_base();
std::string release_host_base();

// Whether a base URL may be used as an override: https with a host, or http
// with a loopback host (127.0.0.0/8, ::1, localhost).
bool acceptable_base_url(std::string_view url);

struct DownloadSource {
  std::string primary;
  std::optional<std::string> fallback;
  // primary, then the fallback when present.
  std::vector<std::string> urls() const;
};

struct HuggingFaceSource {
  std::string repo;
  std::string file;
  std::optional<std::string> revision;  // absent means "main"

  static HuggingFaceSource create(std::string repo, std::string file);
  // base + "/" + repo + "/resolve/" + revision + "/" + file, nothing escaped.
  std::string build_url(std::string_view base) const;
  // The model host first, the mirror as fallback.
  DownloadSource into_source() &&;
};

}  // namespace murmex::download_config
