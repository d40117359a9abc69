#pragma once
// Key events that murmex itself injects (synthetic typing, Ctrl+V) must never
// trigger a shortcut. The text injector holds an InjectionGuard while it
// types:
//
//   { shortcut::InjectionGuard guard; XTestFakeKeyEvent(...); XSync(...); }
//
// The server delivers injected events to the keyboard runner asynchronously,
// so events from the synthetic keyboard are also ignored for a short grace
// period after the last guard ends. Keys from real keyboards are never
// ignored.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace murmex::shortcut {

inline constexpr std::chrono::milliseconds kInjectionGracePeriod{300};

namespace injection_detail {
inline std::atomic<int> depth{0};
inline std::atomic<int64_t> last_end_ns{std::numeric_limits<int64_t>::min() / 2};
inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace injection_detail

class InjectionGuard {
 public:
  InjectionGuard() { injection_detail::depth.fetch_add(1, std::memory_order_acq_rel); }
  ~InjectionGuard() {
    injection_detail::last_end_ns.store(injection_detail::now_ns(), std::memory_order_release);
    injection_detail::depth.fetch_sub(1, std::memory_order_acq_rel);
  }
  InjectionGuard(const InjectionGuard&) = delete;
  InjectionGuard& operator=(const InjectionGuard&) = delete;
};

// True while a guard is held or within the grace period after the last one.
inline bool injection_in_progress() {
  if (injection_detail::depth.load(std::memory_order_acquire) > 0) return true;
  const int64_t end = injection_detail::last_end_ns.load(std::memory_order_acquire);
  return injection_detail::now_ns() - end <
         std::chrono::duration_cast<std::chrono::nanoseconds>(kInjectionGracePeriod).count();
}

}  // namespace murmex::shortcut
