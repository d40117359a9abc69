#include "commands/settings/effects.h"

#include <mutex>

namespace murmex::settings_effects {

namespace {
std::mutex g_mutex;
Hooks& hooks() {
  static auto* h = new Hooks();
  return *h;
}
}  // namespace

Hooks current() {
  std::lock_guard lock(g_mutex);
  return hooks();
}

void update(const std::function<void(Hooks&)>& change) {
  std::lock_guard lock(g_mutex);
  change(hooks());
}

void reset() {
  std::lock_guard lock(g_mutex);
  hooks() = Hooks();
}

}  // namespace murmex::settings_effects
