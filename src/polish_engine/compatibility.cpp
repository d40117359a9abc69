/*
 * Rates how well a local polish model suits this machine and gives its fixed latency advice.
 * DeviceProfile::current() gathers memory and processor counts, and
 * assess_polish_model_compatibility() compares them with the per-model thresholds. The latency
 * profile depends on the model id alone. Both results are plain values that to_json() turns into
 * objects with string names for the enums. No state is kept between calls, so a profile can also
 * be filled in by hand and passed in.
 */
#include "polish_engine/compatibility.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/unicode.h"

namespace murmex {

namespace {

struct Thresholds {
  uint64_t minimum, recommended;
};

// Values are MiB, on the same whole-GiB scale as installed_memory_mb(). Ids must match exactly;
// any other id gets the last pair. The id list in polish_model_latency_profile() is separate, so a
// new model may need an entry in both.
Thresholds thresholds_of(std::string_view id) {
  if (id == "qwen3.5-0.8b") return {4096, 8192};
  if (id == "lfm2.5-1.2b") return {6144, 8192};
  if (id == "qwen3-4b") return {16384, 32768};
  if (id == "glm-4.7-flash-reap-23b-a3b") return {32768, 65536};
  return {8192, 16384};
}

std::string_view level_name(PolishModelCompatibilityLevel level) {
  switch (level) {
    case PolishModelCompatibilityLevel::smooth: return "smooth";
    case PolishModelCompatibilityLevel::limited: return "limited";
    case PolishModelCompatibilityLevel::unsupported: return "unsupported";
  }
  // Reached only if the value is none of the enumerators, for example after a cast.
  return "limited";
}

std::string_view class_name(PolishModelLatencyClass c) {
  switch (c) {
    case PolishModelLatencyClass::fast: return "fast";
    case PolishModelLatencyClass::balanced: return "balanced";
    case PolishModelLatencyClass::slow: return "slow";
    case PolishModelLatencyClass::heavy: return "heavy";
  }
  return "balanced";
}

}  // namespace

std::optional<uint64_t> memory_mb_from_meminfo(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string rest = unicode::trim(std::string_view(line).substr(9));
    // Only kB is accepted, because the shift below relies on that unit.
    if (!rest.ends_with("kB")) return std::nullopt;
    rest = unicode::trim(std::string_view(rest).substr(0, rest.size() - 2));
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // Requiring the parse to reach the end rejects trailing text: "12 34" stops at the space and
    // yields nullopt.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    // KiB to MiB, then up to whole GiB: 24681472 kB gives 24103, which becomes 24576.
    return installed_memory_mb(kib >> 10);
  }
  return std::nullopt;
}

// The kernel reports what is left after firmware, graphics and its own
// reservations (24103 MiB on a 24 GiB machine); model ratings compare against
// the installed size, so round up to the next whole GiB.
uint64_t installed_memory_mb(uint64_t usable_mb) { return (usable_mb + 1023) / 1024 * 1024; }

DeviceProfile DeviceProfile::current() {
  DeviceProfile p;
  cpu_set_t set;
  // The affinity mask counts the processors this process may use, which can be fewer than the
  // machine has. If both sources fail, the default of 1 stays.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    p.logical_cpu_count = static_cast<uint64_t>(CPU_COUNT(&set));
  else if (auto n = std::thread::hardware_concurrency(); n > 0)
    p.logical_cpu_count = n;
  std::ifstream meminfo("/proc/meminfo");
  if (meminfo) {
    std::string text((std::istreambuf_iterator<char>(meminfo)), {});
    p.memory_mb = memory_mb_from_meminfo(text.substr(0, 64 * 1024));
  }
  // Also runs when the file opened but held no usable MemTotal line. If sysconf fails too, memory
  // stays empty and is rated "memory_unknown".
  if (!p.memory_mb) {
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
      p.memory_mb = installed_memory_mb((static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)) >> 20);
  }
  return p;
}

PolishModelCompatibility assess_polish_model_compatibility(std::string_view model_id, const DeviceProfile& profile) {
  auto t = thresholds_of(model_id);
  // Positional initialisation: the values must follow the member order in the header.
  PolishModelCompatibility c{PolishModelCompatibilityLevel::smooth, "smooth", t.minimum, t.recommended,
                             profile.memory_mb, profile.logical_cpu_count};
  auto set = [&](PolishModelCompatibilityLevel level, const char* code) {
    c.level = level;
    c.code = code;
  };
  // The first match wins, so memory problems hide a low processor count. With qwen3-4b, 16384 MiB
  // meets the minimum but not 32768, giving "memory_below_recommended" even on two processors.
  if (!profile.memory_mb)
    set(PolishModelCompatibilityLevel::limited, "memory_unknown");
  else if (*profile.memory_mb < t.minimum)
    set(PolishModelCompatibilityLevel::unsupported, "memory_below_minimum");
  else if (*profile.memory_mb < t.recommended)
    set(PolishModelCompatibilityLevel::limited, "memory_below_recommended");
  else if (profile.logical_cpu_count < 4)
    set(PolishModelCompatibilityLevel::limited, "cpu_threads_low");
  return c;
}

PolishModelLatencyProfile polish_model_latency_profile(std::string_view id) {
  using C = PolishModelLatencyClass;
  if (id == "qwen3.5-0.8b" || id == "lfm2.5-1.2b")
    return {C::fast, "fast_transcript_preserving", {"filler", "chat"}, {"document", "agent"}};
  if (id == "qwen3.5-2b" || id == "gemma-2b-it" || id == "gemma-4-e2b" || id == "lfm2-2.6b")
    return {C::balanced, "balanced_rewrite", {"filler", "chat", "formal", "concise"}, {"document", "agent"}};
  if (id == "qwen3-4b") return {C::slow, "accurate_rewrite", {"formal", "document", "agent"}, {"filler", "chat"}};
  if (id == "glm-4.7-flash-reap-23b-a3b")
    return {C::heavy, "heavy_long_context", {"document", "agent"}, {"filler", "chat", "concise", "formal"}};
  // Unlike the named balanced models, unknown ids leave "concise" out of both lists.
  return {C::balanced, "balanced_rewrite", {"filler", "chat", "formal"}, {"document", "agent"}};
}

nlohmann::ordered_json PolishModelCompatibility::to_json() const {
  nlohmann::ordered_json j;
  j["level"] = level_name(level);
  j["code"] = code;
  j["minimum_memory_mb"] = minimum_memory_mb;
  j["recommended_memory_mb"] = recommended_memory_mb;
  // Unknown memory is written as null, so the key is present either way.
  j["device_memory_mb"] = device_memory_mb ? nlohmann::ordered_json(*device_memory_mb) : nlohmann::ordered_json();
  j["logical_cpu_count"] = logical_cpu_count;
  return j;
}

nlohmann::ordered_json PolishModelLatencyProfile::to_json() const {
  nlohmann::ordered_json j;
  j["class"] = class_name(latency_class);
  j["code"] = code;
  j["recommended_templates"] = recommended_templates;
  j["caution_templates"] = caution_templates;
  return j;
}

}  // namespace murmex
