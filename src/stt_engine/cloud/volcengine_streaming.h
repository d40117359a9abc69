/*
 * Lets a caller stream speech and get text back through the SessionClient interface. A factory
 * builds the client around a State, which connect, finish and close then work on.
 */
#pragma once
// Volcengine streaming recognition over a TLS WebSocket with binary frames.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/settings.h"
#include "stt_engine/cloud/session.h"
#include "stt_engine/cloud/volcengine_protocol.h"

namespace murmex::cloud {

// Used when the config has no base_url; the mode's path is added to it.
inline constexpr const char* kVolcengineDefaultHost = "openspeech.bytedance.com";
// Sent as the resource id when the config names no model.
inline constexpr const char* kVolcengineDefaultResource = "volc.bigasr.sauc.duration";
// How the connect errors for refused credentials (401) and refused access (403) begin.
inline constexpr std::string_view kVolcengineUnauthorized = "Volcengine STT unauthorized (401).";
inline constexpr std::string_view kVolcengineForbidden = "Volcengine STT authentication failed (403 Forbidden).";

class VolcengineStreamingClient final : public SessionClient {
 public:
  // The same as with_mode with VolcengineMode::NoStream.
  static std::unique_ptr<VolcengineStreamingClient> create(CloudSttConfig config, std::optional<std::string> language,
                                                           SttContext context);
  static std::unique_ptr<VolcengineStreamingClient> with_mode(CloudSttConfig config,
                                                              std::optional<std::string> language,
                                                              volcengine::VolcengineMode mode, SttContext context);

  asio::awaitable<std::expected<void, std::string>> connect() override;
  asio::awaitable<std::expected<std::string, std::string>> finish() override;
  asio::awaitable<void> close() override;

  std::string build_corpus_context() const;
  const std::string& language() const;
  volcengine::VolcengineMode mode() const;

  // Public so that the coroutines in the source file can name it, but defined there.
  struct State;

 private:
  explicit VolcengineStreamingClient(std::shared_ptr<State> state);
  // Shared with background coroutines, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace murmex::cloud
