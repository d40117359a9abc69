#pragma once
// The cloud polish engine: Anthropic's messages interface for "anthropic",
// OpenAI-style chat completions for every other provider id. Built per call
// around one provider configuration; keeps nothing between calls.
#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "polish_engine/traits.h"

namespace murmex {

struct CloudPolishConfig {
  std::string provider_type;
  std::string api_key;
  std::string base_url;
  std::string model;
  bool enable_thinking = false;
};

struct PolishRequestError {
  std::string message;
  // The transfer itself failed (no answer); `transport_error` holds its own text.
  bool transport = false;
  std::string transport_error;
};

// "429 Too Many Requests"; "<unknown status code>" stands in for a missing phrase.
std::string http_status_text(long code);

class CloudPolishEngine final : public PolishEngine {
 public:
  explicit CloudPolishEngine(CloudPolishConfig config);

  PolishEngineType engine_type() const override { return PolishEngineType::Cloud; }
  boost::asio::awaitable<std::expected<PolishResult, std::string>> polish(PolishRequest request) override;

  // The endpoint: the provider's own, or the configured base with the
  // provider's path completed ("…/v1" gains "/chat/completions").
  std::string get_api_url() const;
  // {"x-api-key", key} for anthropic, else {"Authorization", "Bearer " + key}.
  std::pair<std::string, std::string> get_auth_header() const;
  bool is_coding_plan_endpoint() const;
  // Ours, unless the user configured one for coding-plan endpoints
  // (MURMEX_CODING_PLAN_USER_AGENT, empty by default).
  std::string get_user_agent() const;
  // The sentence for a failed transfer; logged.
  std::string format_request_error(bool timed_out, std::string_view stage, std::string_view error,
                                   std::chrono::seconds timeout) const;

  // Blocking: one tiny request; any 2xx answer whose body arrived passes.
  std::expected<void, PolishRequestError> check_connection(
      std::chrono::seconds timeout = std::chrono::seconds(10)) const;

  // Blocking form of polish(); `abandoned` aborts the transfer when set.
  std::expected<PolishResult, std::string> polish_blocking(const PolishRequest& request,
                                                           const std::atomic<bool>* abandoned = nullptr) const;

  // The core prompt, the user rules, the vocabulary and the window context.
  static std::string build_system_prompt(const SystemContext& context);
  // 5 s up to 1000 bytes of prompt and text, 5 s more per started 1000, at most 30 s.
  static std::chrono::seconds request_timeout(size_t prompt_and_text_bytes);

 private:
  CloudPolishConfig config_;
  std::string coding_plan_user_agent_;
};

}  // namespace murmex
