#pragma once
// Speech-model commands: listing, presence, recommendations, download with
// progress and cancellation, deletion, status, preload and unload.
#include <cstdint>

namespace murmex::commands {

// Whole percent of a download, 0 when the total is unknown.
uint32_t download_percent(uint64_t downloaded, uint64_t total);

void register_model_commands();

}  // namespace murmex::commands
