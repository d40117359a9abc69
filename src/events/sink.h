#pragma once
// Backend events are broadcast to every window through one process-wide sink,
// installed by the desktop shell (web views) or the IPC harness (stdout).
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmex::events {

using Json = nlohmann::ordered_json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
};

void set_sink(std::shared_ptr<EventSink> sink);
// Fails when no sink is installed or the sink fails.
std::expected<void, std::string> emit(std::string_view event, const Json& payload);

}  // namespace murmex::events
