/*
 * Builds the addresses that model files and release archives are fetched from. The three base
 * functions read an environment variable on each call, drop trailing slashes and fall back to the
 * built-in host when acceptable_base_url refuses the value. HuggingFaceSource joins repository,
 * revision and file onto the model host and onto the mirror, and into_source returns the pair as
 * primary and fallback. Nothing is remembered between calls.
 */
#include "utils/download_config.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "logging/log.h"

namespace murmex::download_config {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool loopback_host(std::string host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::string(fallback);
  std::string url(value);
  while (url.ends_with('/')) url.pop_back();
  if (!acceptable_base_url(url)) {
    log::warn("download_host_override_ignored", {{"variable", name}, {"url_len", url.size()}});
    return std::string(fallback);
  }
  return url;
}

}  // namespace

bool acceptable_base_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user information before the host, the split at the first colon below would take the user
  // name for the host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(0, close + 1));
  } else {
    // Cuts the port off: "localhost:8080" gives "localhost". A bracketed IPv6 host is handled
    // above because it has colons of its own.
    host = std::string(authority.substr(0, authority.find(':')));
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return false;
  if (scheme == "https") return true;
  return scheme == "http" && loopback_host(lower(host));
}

std::string model_host_base() { return from_env("MURMEX_MODEL_HOST", kDefaultModelHost); }
std::string model_mirror_base() { return from_env("MURMEX_MODEL_MIRROR", kDefaultModelMirror); }
std::string release_host_base() { return from_env("MURMEX_RELEASE_HOST", kDefaultReleaseHost); }

std::vector<std::string> DownloadSource::urls() const {
  std::vector<std::string> out{primary};
  if (fallback) out.push_back(*fallback);
  return out;
}

HuggingFaceSource HuggingFaceSource::create(std::string repo, std::string file) {
  return HuggingFaceSource{std::move(repo), std::move(file), std::nullopt};
}

std::string HuggingFaceSource::build_url(std::string_view base) const {
  return std::string(base) + "/" + repo + "/resolve/" + revision.value_or("main") + "/" + file;
}

DownloadSource HuggingFaceSource::into_source() && {
  return DownloadSource{build_url(model_host_base()), build_url(model_mirror_base())};
}

}  // namespace murmex::download_config
