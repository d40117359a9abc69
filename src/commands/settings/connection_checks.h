#pragma once
// Connection checks of the cloud speech provider, the cloud polish provider and
// the local polish server. Every outcome is a CloudConnectionCheckResult; the
// raw error text of a failure goes only to the log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "polish_engine/manager.h"
#include "state/settings.h"

namespace murmex {
class AppState;
}

namespace murmex::checks {

using Clock = std::chrono::steady_clock;

struct CloudConnectionCheckResult {
  bool ok = false;
  std::string kind;
  std::string message;
  uint64_t duration_ms = 0;

  static CloudConnectionCheckResult success(std::string message, uint64_t duration_ms);
  static CloudConnectionCheckResult failure(std::string_view kind, std::string message, uint64_t duration_ms);
  nlohmann::ordered_json to_json() const;
};

uint64_t elapsed_ms(Clock::time_point start);

// Empty (after trimming) or an absolute URL with a scheme.
bool validate_cloud_url(std::string_view text);
// Non-empty and an absolute URL.
bool validate_required_url(std::string_view text);

// Nothing when usable, else (message, kind).
std::optional<std::pair<std::string, std::string>> validate_cloud_stt_config_for_check(const CloudSttConfig& c);
std::optional<std::pair<std::string, std::string>> validate_cloud_polish_config_for_check(const CloudProviderConfig& c);

std::string classify_cloud_check_error(std::string_view error);
std::string cloud_check_user_message(std::string_view kind);

struct LocalRuntimeCheckMode {
  // Empty: health only; otherwise the selected model is known and downloaded.
  std::optional<std::pair<PolishEngineType, std::string>> selected;
  std::string debug_text() const;
};
LocalRuntimeCheckMode local_runtime_check_mode(const UnifiedPolishManager& manager, const std::string& polish_model);

// The streaming speech client as the check drives it: connect, then close.
class SttCheckClient {
 public:
  virtual ~SttCheckClient() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> connect() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};
// Builds a client for the configuration and recognition language, or the
// creation error. Installed by the cloud recognition module.
using SttClientFactory =
    std::function<std::expected<std::unique_ptr<SttCheckClient>, std::string>(CloudSttConfig, std::string language)>;
void set_stt_client_factory(SttClientFactory factory);

boost::asio::awaitable<CloudConnectionCheckResult> check_active_cloud_stt_config(
    std::shared_ptr<AppState> state, Clock::duration timeout = std::chrono::seconds(10));
boost::asio::awaitable<CloudConnectionCheckResult> check_active_cloud_polish_config(std::shared_ptr<AppState> state);
boost::asio::awaitable<std::expected<CloudConnectionCheckResult, std::string>> check_local_polish_runtime_config(
    std::shared_ptr<AppState> state);

}  // namespace murmex::checks

namespace murmex::commands {
void register_check_commands();
}
