#pragma once
// Aliyun realtime recognition: JSON events over a TLS WebSocket.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/settings.h"
#include "stt_engine/cloud/session.h"

namespace murmex::cloud {

inline constexpr const char* kAliyunDefaultUrl = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime";
inline constexpr const char* kAliyunDefaultModel = "qwen3-asr-flash-realtime";
// How the connect errors for a refused key (401) and refused access (403) begin.
inline constexpr std::string_view kAliyunUnauthorized = "Aliyun Realtime API authentication failed (401 Unauthorized).";
inline constexpr std::string_view kAliyunForbidden = "Aliyun Realtime API access forbidden (403).";

std::string resolve_realtime_model(const std::string& model);
bool is_aliyun_realtime_auth_error(std::string_view text);
bool is_aliyun_realtime_forbidden_error(std::string_view text);
bool mentions_http_status(std::string_view text, int code);
bool is_non_retryable_realtime_connect_error(std::string_view text);
// The user-facing text of a server "error" object, or nothing when it lacks
// one of code, type and message.
std::optional<std::string> realtime_error_message(const nlohmann::json& error, const std::string& model);
std::string aliyun_session_update(const std::string& language);

class AliyunStreamClient final : public SessionClient {
 public:
  static std::unique_ptr<AliyunStreamClient> create(CloudSttConfig config, std::optional<std::string> language,
                                                    SttContext context);
  asio::awaitable<std::expected<void, std::string>> connect() override;
  asio::awaitable<std::expected<std::string, std::string>> finish() override;
  asio::awaitable<void> close() override;

  struct State;

 private:
  explicit AliyunStreamClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace murmex::cloud
