#pragma once
// Cloud streaming recognition: the one client type over the three providers,
// and the recording consumer that streams a dictation through it.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/settings.h"
#include "stt_engine/cloud/stream_common.h"
#include "stt_engine/traits.h"

namespace murmex::cloud {

class ProviderClient;

// A provider's refusal of the credentials when connecting, read from the
// connect error each provider words for an HTTP 401 or 403 answer.
enum class CredentialRefusal { None, Unauthorized, Forbidden };
CredentialRefusal credential_refusal(std::string_view connect_error);

class StreamingSttClient {
 public:
  // "Unsupported streaming STT provider: " + provider_type for an unknown id.
  static std::expected<StreamingSttClient, std::string> create(CloudSttConfig config,
                                                               std::optional<std::string> language,
                                                               SttContext context);
  StreamingSttClient(StreamingSttClient&&) noexcept;
  StreamingSttClient& operator=(StreamingSttClient&&) noexcept;
  ~StreamingSttClient();

  // "Volcengine", "Aliyun" or "Eleven Labs".
  std::string_view provider_name() const { return name_; }
  void set_partial_callback(PartialCallback callback);
  boost::asio::awaitable<std::expected<void, std::string>> connect();
  boost::asio::awaitable<AudioSender> get_audio_sender();
  boost::asio::awaitable<std::expected<std::string, std::string>> finish();
  boost::asio::awaitable<void> close();

 private:
  StreamingSttClient(std::unique_ptr<ProviderClient> client, std::string_view name);
  std::unique_ptr<ProviderClient> client_;
  std::string_view name_;
};

class StreamingConsumer final : public RecordingConsumer {
 public:
  // Installs the callback, connects and takes the audio sender.
  static boost::asio::awaitable<std::expected<std::unique_ptr<StreamingConsumer>, std::string>> create(
      StreamingSttClient client, PartialCallback callback);

  boost::asio::awaitable<std::expected<void, std::string>> send_chunk(AudioChunk chunk) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> finish() override;
  void set_partial_callback(PartialCallback callback) override;

 private:
  StreamingConsumer(StreamingSttClient client, AudioSender sender);
  StreamingSttClient client_;
  std::mutex mutex_;  // held only to copy or take the sender
  AudioSender audio_sender_;
};

}  // namespace murmex::cloud
