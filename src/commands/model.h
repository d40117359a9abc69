#pragma once
// Speech-model commands that need no download: listing, presence,
// recommendations, status, preload and unload.
namespace murmex::commands {

void register_model_commands();

}  // namespace murmex::commands
