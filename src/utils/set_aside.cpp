#include "utils/set_aside.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace murmex {

namespace fs = std::filesystem;

namespace {

std::string utc_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::expected<fs::path, std::string> set_aside(const fs::path& path, std::initializer_list<std::string_view> companions) {
  const std::string base = path.string() + ".bad-" + utc_stamp();
  auto name_free = [&](const std::string& candidate) {
    if (taken(candidate)) return false;
    for (auto suffix : companions)
      if (taken(candidate + std::string(suffix))) return false;
    return true;
  };
  std::string backup = base;
  for (int i = 1; !name_free(backup); ++i) {
    if (i >= 1000) return std::unexpected(std::string("no free name beside ") + path.string());
    backup = base + "-" + std::to_string(i);
  }
  if (std::rename(path.c_str(), backup.c_str()) != 0) return std::unexpected(std::generic_category().message(errno));
  for (auto suffix : companions) {
    const std::string from = path.string() + std::string(suffix);
    // A companion left behind would be taken for the new file's own.
    if (taken(from)) (void)std::rename(from.c_str(), (backup + std::string(suffix)).c_str());
  }
  return fs::path(backup);
}

}  // namespace murmex
