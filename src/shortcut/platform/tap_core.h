#pragma once
// The keyboard tap's decision for one observed event, independent of the
// window system: self-injected events pass, the Fn follow-up window, modifier
// bookkeeping, one matcher step on the published snapshot, forwarding the
// matcher's events, and whether to withhold the event.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "shortcut/matcher.h"
#include "shortcut/runtime.h"

namespace murmex::shortcut {

// Families of modifier keys, as "a key of this family is down" bits.
enum TapFlag : uint32_t {
  kFlagControl = 1u << 0,
  kFlagAlternate = 1u << 1,
  kFlagShift = 1u << 2,
  kFlagCommand = 1u << 3,
  kFlagFunction = 1u << 4,
};

enum class TapEventKind { KeyDown, KeyUp, FlagsChanged, SystemDefined };

struct TapEvent {
  TapEventKind kind = TapEventKind::KeyDown;
  // KeyDown/KeyUp: the key's token; absent for keys without one, which
  // carry what the layout calls them instead (for a capture's message).
  std::optional<std::string> token;
  std::string key_name;
  // FlagsChanged: the modifier key that changed; absent for other keys
  // (Caps Lock and the like).
  std::optional<ModifierKey> modifier;
  // FlagsChanged: whether that key went down, when the platform knows it per
  // key; otherwise the family bit in `flags` decides.
  std::optional<bool> modifier_down;
  uint32_t flags = 0;             // family bits after the event
  bool self_generated = false;    // posted by this program (synthetic typing)
  bool fn_followup = false;       // the hidden key that follows an Fn release
  int64_t code = -1;              // platform key code, for logs
};

// After Fn goes up, the hidden follow-up key and system-defined events are
// withheld for 200 ms.
struct FnBlockState {
  std::optional<std::chrono::steady_clock::time_point> block_until;
  bool should_block_event(std::chrono::steady_clock::time_point now) const {
    return block_until && now < *block_until;
  }
};

inline constexpr std::chrono::milliseconds kFnBlockWindow{200};

class TapCore {
 public:
  TapCore(RunnerMode mode, uint64_t generation, std::shared_ptr<SharedSnapshot> snapshot, RuntimeEventSender events);

  // True when the event is to be withheld from the focused application.
  bool process(const TapEvent& event, std::chrono::steady_clock::time_point now);

  MatcherState matcher_state();
  RunnerMode mode() const { return mode_; }
  uint64_t generation() const { return generation_; }

 private:
  void forward(const MatcherOutcome& outcome);

  RunnerMode mode_;
  uint64_t generation_;
  std::shared_ptr<SharedSnapshot> snapshot_;
  RuntimeEventSender events_;
  std::mutex matcher_mutex_;  // lock order: matcher, then fn
  MatcherState matcher_;
  std::mutex fn_mutex_;
  FnBlockState fn_;
};

// Clears the flags of every family whose bit is clear. True when something
// changed.
bool reconcile_modifiers_from_flags(ModifierState& modifiers, uint32_t flags);

}  // namespace murmex::shortcut
