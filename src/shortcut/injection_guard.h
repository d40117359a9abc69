#pragma once
// Key events that murmex itself injects (synthetic typing, Ctrl+V) must never
// trigger a shortcut. The text injector holds an InjectionGuard while it
// types:
//
//   { shortcut::InjectionGuard guard; XTestFakeKeyEvent(...); XSync(...); }
//
// and notes every key event it sends, right before sending it:
//
//   shortcut::note_injected_key(code, true); XTestFakeKeyEvent(dpy, code, True, CurrentTime);
//
// Other programs send through the same XTEST device (remote desktops,
// on-screen keyboards, xdotool), so the runner takes an XTEST event for ours
// only when it matches the next noted key. The server delivers injected
// events to the runner asynchronously: noted keys count for a short grace
// period after the last guard ends, and are forgotten after that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace murmex::shortcut {

inline constexpr std::chrono::milliseconds kInjectionGracePeriod{300};

struct InjectedKey {
  uint64_t seq = 0;
  unsigned keycode = 0;
  bool press = false;
};

namespace injection_detail {
inline std::atomic<int> depth{0};
inline std::atomic<int64_t> last_end_ns{std::numeric_limits<int64_t>::min() / 2};
inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
struct NotedKeys {
  std::mutex mutex;
  std::deque<InjectedKey> keys;
  uint64_t next_seq = 1;
};
// Never destroyed: injector threads may still note keys at exit.
inline NotedKeys& noted() {
  static auto* keys = new NotedKeys();
  return *keys;
}
inline constexpr size_t kMaxNotedKeys = 4096;
}  // namespace injection_detail

inline void note_injected_key(unsigned keycode, bool press) {
  auto& n = injection_detail::noted();
  std::lock_guard lock(n.mutex);
  n.keys.push_back({n.next_seq++, keycode, press});
  if (n.keys.size() > injection_detail::kMaxNotedKeys) n.keys.pop_front();
}

// The keys noted after `cursor`, in order; moves the cursor past them.
inline std::vector<InjectedKey> injected_keys_after(uint64_t& cursor) {
  auto& n = injection_detail::noted();
  std::lock_guard lock(n.mutex);
  std::vector<InjectedKey> out;
  const auto first = std::ranges::find_if(n.keys, [&](const InjectedKey& k) { return k.seq > cursor; });
  out.assign(first, n.keys.end());
  cursor = n.next_seq - 1;
  return out;
}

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
