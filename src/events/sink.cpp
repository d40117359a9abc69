/*
 * Keeps one process-wide sink behind a mutex and forwards events to it. emit copies the shared
 * pointer under the lock and calls the sink outside it, so a sink may emit again or be replaced
 * during a call.
 */
#include "events/sink.h"

#include <mutex>

namespace murmex::events {

namespace {
std::mutex g_mutex;
std::shared_ptr<EventSink>& current() {
  // Allocated once and not deleted, so emitting still works while static objects are being
  // destroyed at exit.
  static auto* s = new std::shared_ptr<EventSink>();
  return *s;
}
}  // namespace

void set_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(g_mutex);
  current() = std::move(sink);
}

std::expected<void, std::string> emit(std::string_view event, const Json& payload) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = current();
  }
  if (!sink) return std::unexpected("no event sink installed");
  return sink->emit(event, payload);
}

}  // namespace murmex::events
