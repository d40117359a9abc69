#include "utils/startup_notices.h"

#include <mutex>

namespace murmex::startup_notices {

namespace {
std::mutex g_mutex;
std::vector<Notice>& notices() {
  static auto* v = new std::vector<Notice>();
  return *v;
}
}  // namespace

void add(Notice notice) {
  std::lock_guard lock(g_mutex);
  // The same trouble found twice (two folders under one unusable root) is told once.
  for (const auto& n : notices())
    if (n == notice) return;
  notices().push_back(std::move(notice));
}

void remove(std::string_view kind, std::string_view path) {
  std::lock_guard lock(g_mutex);
  std::erase_if(notices(), [&](const Notice& n) { return n.kind == kind && n.path == path; });
}

std::vector<Notice> all() {
  std::lock_guard lock(g_mutex);
  return notices();
}

void clear_for_tests() {
  std::lock_guard lock(g_mutex);
  notices().clear();
}

}  // namespace murmex::startup_notices
