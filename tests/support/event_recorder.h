/*
 * Keeps a copy of each emitted event so that a test can check names, payloads and order
 * afterwards. Installing puts a recorder in place as the event sink and returns it to the test;
 * emitters append under a mutex and readers get copies.
 */
#pragma once
// Records every backend event emitted while installed, in order.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/sink.h"

namespace murmex::test {

class EventRecorder : public events::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  static std::shared_ptr<EventRecorder> install() {
    auto e = std::make_shared<EventRecorder>();
    // Replaces the current sink; nothing here puts the earlier one back.
    events::set_sink(e);
    return e;
  }
  std::expected<void, std::string> emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    return {};
  }
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) {
    std::vector<Event> out;
    // all() takes the lock, so this method must not hold it: the mutex is not recursive.
    for (auto& e : all())
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace murmex::test
