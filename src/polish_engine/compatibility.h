#pragma once
// How well each local polish model would run here: a rating against fixed
// memory thresholds and the processor count, and a fixed latency profile with
// the templates that suit the model. Advice only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmex {

struct DeviceProfile {
  std::optional<uint64_t> memory_mb;
  uint64_t logical_cpu_count = 1;
  // Installed memory from /proc/meminfo (sysconf when that cannot be read);
  // processors available to this process.
  static DeviceProfile current();
};

// The installed memory behind the "MemTotal:" line of a /proc/meminfo text, in MiB.
std::optional<uint64_t> memory_mb_from_meminfo(std::string_view text);
// Usable memory in MiB rounded up to the installed size (whole GiB).
uint64_t installed_memory_mb(uint64_t usable_mb);

enum class PolishModelCompatibilityLevel { smooth, limited, unsupported };

struct PolishModelCompatibility {
  PolishModelCompatibilityLevel level;
  std::string code;
  uint64_t minimum_memory_mb;
  uint64_t recommended_memory_mb;
  std::optional<uint64_t> device_memory_mb;
  uint64_t logical_cpu_count;
  nlohmann::ordered_json to_json() const;
};

enum class PolishModelLatencyClass { fast, balanced, slow, heavy };

struct PolishModelLatencyProfile {
  PolishModelLatencyClass latency_class;
  std::string code;
  std::vector<std::string> recommended_templates;
  std::vector<std::string> caution_templates;
  nlohmann::ordered_json to_json() const;
};

PolishModelCompatibility assess_polish_model_compatibility(std::string_view model_id, const DeviceProfile& profile);
PolishModelLatencyProfile polish_model_latency_profile(std::string_view model_id);

}  // namespace murmex
