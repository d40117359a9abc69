/*
 * Keeps one process-wide diagnostics hook behind a mutex; diag copies it under the lock and calls
 * the copy unlocked, so a hook may itself log.
 */
#include "framework/types.h"

#include <mutex>

namespace murmex::fw {

namespace {
std::mutex g_hook_mutex;
LogHook& hook() {
  static auto* h = new LogHook();
  return *h;
}
}  // namespace

void set_log_hook(LogHook h) {
  std::lock_guard lock(g_hook_mutex);
  hook() = std::move(h);
}

void diag(int level, std::string_view event, const LogFields& fields) {
  LogHook h;
  {
    std::lock_guard lock(g_hook_mutex);
    h = hook();
  }
  if (h) h(level, event, fields);
}

}  // namespace murmex::fw
