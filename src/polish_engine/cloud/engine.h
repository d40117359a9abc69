#pragma once
// The cloud polish engine as far as the settings' connection check drives it:
// one tiny request to the configured provider.
#include <chrono>
#include <expected>
#include <string>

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

class CloudPolishEngine {
 public:
  explicit CloudPolishEngine(CloudPolishConfig config);

  // The endpoint: the configured base URL, or the provider's own.
  std::string get_api_url() const;
  // {"x-api-key", key} for anthropic, else {"Authorization", "Bearer " + key}.
  std::pair<std::string, std::string> get_auth_header() const;
  static std::string get_user_agent();
  static bool is_coding_plan_endpoint(const std::string& url);
  std::string format_request_error(bool timed_out, std::string_view stage, std::string_view error,
                                   std::chrono::seconds timeout) const;

  // Blocking: sends one request and accepts any 2xx answer whose body arrived.
  std::expected<void, PolishRequestError> check_connection(std::chrono::seconds timeout) const;

 private:
  CloudPolishConfig config_;
};

}  // namespace murmex
