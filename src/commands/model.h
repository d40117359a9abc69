#pragma once
// Speech-model commands: listing, presence, recommendations, download with
// progress and cancellation, deletion, status, preload and unload.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace murmex {
class AppState;
}

namespace murmex::commands {

// Whole percent of a download, 0 when the total is unknown.
uint32_t download_percent(uint64_t downloaded, uint64_t total);

void register_model_commands();

// Start-up: when no speech model is present, downloads the language's default
// as the download command does, so a window asking for it joins that download
// and sees its progress; then makes sure the voice-activity model is there.
boost::asio::awaitable<std::expected<void, std::string>> ensure_default_model(std::shared_ptr<AppState> state,
                                                                             std::string language,
                                                                             std::string configured);

}  // namespace murmex::commands
