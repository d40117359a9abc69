#pragma once
// Plain value types shared by the framework's windows, monitors and plug-ins.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmex::fw {

using Json = nlohmann::ordered_json;
using Outcome = std::expected<void, std::string>;

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// One display as the desktop reports it: physical pixels, desktop coordinates
// with y growing downwards.
struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1.0;
};

// Diagnostics of the framework itself go through one hook so the framework
// does not depend on the program's logger. Levels: 0 debug, 1 info, 2 warn,
// 3 error.
using LogFields = std::vector<std::pair<std::string, std::string>>;
using LogHook = std::function<void(int level, std::string_view event, const LogFields& fields)>;
void set_log_hook(LogHook hook);
void diag(int level, std::string_view event, const LogFields& fields = {});

}  // namespace murmex::fw
