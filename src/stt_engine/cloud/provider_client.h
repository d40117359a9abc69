#pragma once
// What every cloud recognizer offers the facade: one connection per client,
// a partial-result callback, the audio sender, finish and close.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "stt_engine/cloud/stream_common.h"
#include "stt_engine/traits.h"

namespace murmex::cloud {

class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  // Reaches only receiver tasks started after it.
  virtual void set_partial_callback(PartialCallback callback) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> connect() = 0;
  // A copy of the audio sender, or an empty one before connect / after finish.
  virtual asio::awaitable<AudioSender> get_audio_sender() = 0;
  virtual asio::awaitable<std::expected<std::string, std::string>> finish() = 0;
  virtual asio::awaitable<void> close() = 0;
};

// Runs op on the client's strand and resumes the caller with its result.
template <typename T>
asio::awaitable<T> run_on(Strand strand, asio::awaitable<T> op);

}  // namespace murmex::cloud

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

template <typename T>
boost::asio::awaitable<T> murmex::cloud::run_on(Strand strand, boost::asio::awaitable<T> op) {
  auto done = boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}
