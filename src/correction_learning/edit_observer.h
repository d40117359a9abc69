#pragma once
// After a dictation is inserted, watches the focused field for up to 45 s; when
// the user edits the inserted words and leaves the field alone, the edit is
// learned as a word correction, stored, and announced ("correction-learned"
// and a pill tooltip). The observer never touches the field and never reports
// to its caller: every ending is a log record.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "correction_learning/platform/focused_text.h"

namespace murmex {

struct CorrectionMapping;

// Monotonic time and sleeping; tests step it by hand.
class ObserverClock {
 public:
  virtual ~ObserverClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};
// std::chrono::steady_clock with timers on the runtime.
std::shared_ptr<ObserverClock> steady_observer_clock();

struct EditObserverOptions {
  std::shared_ptr<FocusedTextReader> reader{};              // AT-SPI when null
  std::shared_ptr<ObserverClock> clock{};                   // steady clock when null
  std::optional<std::filesystem::path> corrections_file{};  // AppPaths::correction_learning_file() when absent
};

namespace edit_observer_timing {
using namespace std::chrono_literals;
inline constexpr auto kArmDelay = 200ms;
inline constexpr auto kBaselineWindow = 2000ms;
inline constexpr auto kBaselineRetry = 250ms;
inline constexpr auto kPollingWindow = 45000ms;
inline constexpr auto kPollInterval = 1500ms;
inline constexpr int kStableReadings = 2;
inline constexpr int kUnreadableLimit = 3;
inline constexpr uint64_t kTooltipMs = 3200;
}  // namespace edit_observer_timing

enum class EditObserverOutcome {
  NotArmed,                // blank delivered text
  BaselineUnavailable,     // the field never showed the delivered text
  TimedOut,                // no settled edit within the polling window
  FocusedTextUnavailable,  // three unreadable readings in a row
  NonDirectEdit,           // a rewrite rather than an edit of the dictated words
  Learned,                 // a correction was stored and announced
  NotRecorded,             // the store declined the edit
  RecordFailed,            // the store failed
};

// Payload of "correction-learned": {"wrong", "corrected", "frequency"} in this order.
struct CorrectionLearnedEvent {
  std::string wrong;
  std::string corrected;
  uint32_t frequency = 0;
  static CorrectionLearnedEvent from_mapping(const CorrectionMapping& mapping);
  nlohmann::ordered_json to_json() const;
};

// Delivery's entry point (after inserting `text`, when correction memory is
// on): starts the observer as a detached task on the runtime and returns at
// once; false when the text is blank and nothing was armed.
bool observe_post_delivery_edit(std::string text, EditObserverOptions options = {});

// The observer itself, for callers that want to await its ending.
boost::asio::awaitable<EditObserverOutcome> observe_post_delivery_edit_inner(std::string text,
                                                                             EditObserverOptions options);

// One reading on the observer's reader thread; a failed job is no text.
boost::asio::awaitable<std::optional<std::string>> read_focused_editable_text_async(
    std::shared_ptr<FocusedTextReader> reader);

std::string normalize_for_containment(std::string_view text);
bool snapshot_contains_delivery(std::string_view snapshot, std::string_view delivered);
bool should_learn_stable_edit(std::string_view baseline, std::string_view current);
EditObserverOutcome learn_and_emit(const std::filesystem::path& corrections_file, std::string_view baseline,
                                   std::string_view current, std::string_view reason);

}  // namespace murmex
