#pragma once
// ElevenLabs realtime recognition: JSON messages over a TLS WebSocket.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/settings.h"
#include "stt_engine/cloud/session.h"

namespace murmex::cloud {

inline constexpr const char* kElevenLabsDefaultUrl = "wss://api.elevenlabs.io/v1/speech-to-text/realtime";
// How the connect errors for a refused key (401) and refused access (403) begin.
inline constexpr std::string_view kElevenLabsUnauthorized = "Eleven Labs API authentication failed (401 Unauthorized).";
inline constexpr std::string_view kElevenLabsForbidden = "Eleven Labs API access forbidden (403).";

std::optional<std::string> build_previous_text(const SttContext& context);
// The connection URL; query values are percent-encoded.
std::string elevenlabs_url(const CloudSttConfig& config, const std::string& language_code);
std::string elevenlabs_audio_message(std::span<const int16_t> samples, const std::optional<std::string>& previous_text);
std::string elevenlabs_commit_message();

class ElevenLabsStreamingClient final : public SessionClient {
 public:
  static std::unique_ptr<ElevenLabsStreamingClient> create(CloudSttConfig config, std::optional<std::string> language,
                                                           SttContext context);
  asio::awaitable<std::expected<void, std::string>> connect() override;
  asio::awaitable<std::expected<std::string, std::string>> finish() override;
  asio::awaitable<void> close() override;

  struct State;

 private:
  explicit ElevenLabsStreamingClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace murmex::cloud
