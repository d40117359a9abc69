/*
 * Keeps one installed port behind a mutex and forwards pill calls through a copy of its pointer,
 * so the port runs unlocked and survives being replaced mid-call.
 */
#include "services/pill_port.h"

#include <mutex>

namespace murmex::services {

namespace {
std::mutex g_mutex;
std::shared_ptr<PillPort> g_port;

std::shared_ptr<PillPort> port() {
  std::lock_guard lock(g_mutex);
  return g_port;
}
}  // namespace

void install_pill_port(std::shared_ptr<PillPort> p) {
  std::lock_guard lock(g_mutex);
  g_port = std::move(p);
}

void position_pill(const std::string& preset) {
  if (auto p = port()) p->position(preset);
}

void update_pill_visibility() {
  if (auto p = port()) p->update_visibility();
}

}  // namespace murmex::services
