/*
 * Picks one of three speech recognizers by the provider id in the config and forwards calls to it
 * through the ProviderClient interface. StreamingConsumer sits on top: its create sets the
 * callback, connects and takes a sender, send_chunk pushes audio through a copy of that sender,
 * and finish gives the sender up before it asks the client for the final text.
 */
#include "stt_engine/cloud/mod.h"

#include "stt_engine/cloud/aliyun_stream.h"
#include "stt_engine/cloud/elevenlabs.h"
#include "stt_engine/cloud/provider_client.h"
#include "stt_engine/cloud/volcengine_streaming.h"

namespace murmex::cloud {

std::expected<StreamingSttClient, std::string> StreamingSttClient::create(CloudSttConfig config,
                                                                          std::optional<std::string> language,
                                                                          SttContext context) {
  const std::string type = config.provider_type;
  // Ids are matched exactly, so another case or spelling falls through to the error at the end.
  if (type == "volcengine-streaming")
    return StreamingSttClient(VolcengineStreamingClient::create(std::move(config), std::move(language), std::move(context)),
                              "Volcengine");
  if (type == "aliyun-stream")
    return StreamingSttClient(AliyunStreamClient::create(std::move(config), std::move(language), std::move(context)),
                              "Aliyun");
  if (type == "elevenlabs")
    return StreamingSttClient(
        ElevenLabsStreamingClient::create(std::move(config), std::move(language), std::move(context)), "Eleven Labs");
  return std::unexpected("Unsupported streaming STT provider: " + type);
}

// Compares the start of the text, so a status quoted later in an error changes nothing. An error
// that begins with none of the six heads gives None.
CredentialRefusal credential_refusal(std::string_view connect_error) {
  for (std::string_view head : {kVolcengineUnauthorized, kAliyunUnauthorized, kElevenLabsUnauthorized})
    if (connect_error.starts_with(head)) return CredentialRefusal::Unauthorized;
  for (std::string_view head : {kVolcengineForbidden, kAliyunForbidden, kElevenLabsForbidden})
    if (connect_error.starts_with(head)) return CredentialRefusal::Forbidden;
  return CredentialRefusal::None;
}

StreamingSttClient::StreamingSttClient(std::unique_ptr<ProviderClient> client, std::string_view name)
    : client_(std::move(client)), name_(name) {}
// Defaulted here and not in the header, where ProviderClient is merely declared: destroying the
// unique_ptr needs the complete type.
StreamingSttClient::StreamingSttClient(StreamingSttClient&&) noexcept = default;
StreamingSttClient& StreamingSttClient::operator=(StreamingSttClient&&) noexcept = default;
StreamingSttClient::~StreamingSttClient() = default;

// Moving a client leaves client_ null, so a moved-from client must not be called: these forwarders
// dereference it unchecked.
void StreamingSttClient::set_partial_callback(PartialCallback callback) { client_->set_partial_callback(std::move(callback)); }
boost::asio::awaitable<std::expected<void, std::string>> StreamingSttClient::connect() { return client_->connect(); }
boost::asio::awaitable<AudioSender> StreamingSttClient::get_audio_sender() { return client_->get_audio_sender(); }
boost::asio::awaitable<std::expected<std::string, std::string>> StreamingSttClient::finish() {
  return client_->finish();
}
boost::asio::awaitable<void> StreamingSttClient::close() { return client_->close(); }

boost::asio::awaitable<std::expected<std::unique_ptr<StreamingConsumer>, std::string>> StreamingConsumer::create(
    StreamingSttClient client, PartialCallback callback) {
  // Set before connect because a callback reaches just the receiver tasks started after it; set
  // later, it could miss this session's results.
  client.set_partial_callback(std::move(callback));
  auto connected = co_await client.connect();
  // On this failure or the next, the client is a coroutine parameter and is destroyed with the
  // frame, so no half-built consumer gets out.
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  AudioSender sender = co_await client.get_audio_sender();
  if (!sender) co_return std::unexpected(std::string("audio_sender_unavailable-streaming_client"));
  co_return std::unique_ptr<StreamingConsumer>(new StreamingConsumer(std::move(client), std::move(sender)));
}

StreamingConsumer::StreamingConsumer(StreamingSttClient client, AudioSender sender)
    : client_(std::move(client)), audio_sender_(std::move(sender)) {}

boost::asio::awaitable<std::expected<void, std::string>> StreamingConsumer::send_chunk(AudioChunk chunk) {
  AudioSender sender;
  {
    // The copy lets the lock go before the co_await; a mutex held over a suspension could block
    // finish or be unlocked on another thread. It also keeps the channel from ending until this
    // send completes, even if finish drops the member meanwhile.
    std::lock_guard lock(mutex_);
    sender = audio_sender_;
  }
  if (!sender) co_return std::unexpected(std::string("audio_sender_already_dropped-streaming"));
  if (!co_await sender.send(std::move(chunk)))
    co_return std::unexpected(std::string("audio_chunk_send_failed-streaming: channel closed"));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::string, std::string>> StreamingConsumer::finish() {
  {
    // Emptying the member makes later send_chunk calls fail at once. A send_chunk that already
    // holds a copy can still queue its chunk, as the end marker waits for the last copy to go.
    std::lock_guard lock(mutex_);
    audio_sender_ = AudioSender();
  }
  co_return co_await client_.finish();
}

void StreamingConsumer::set_partial_callback(PartialCallback callback) {
  client_.set_partial_callback(std::move(callback));
}

}  // namespace murmex::cloud
