#pragma once
// One entry for every IPC call from the web UI (and the headless harness).
//
//   commands::dispatch(state, "get_settings", args, [](commands::Result r) { ... });
//
// Finds the command by exact name, checks its declared arguments in order and
// runs the handler: inline commands answer before dispatch returns, async ones
// run as coroutines on rt::io() and answer when they finish. The responder is
// called exactly once, on success with the handler's JSON value (null for
// nothing), on failure with the error text unchanged.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/registry.h"

namespace murmex::commands {

using Responder = std::function<void(Result)>;

// Returns false when no command has that name; the responder then gets
// not_found_error(name). `issued` is when the caller made the call (earlier
// than now for one that waited on its way here).
bool dispatch(std::shared_ptr<AppState> state, std::string_view name, Json args, Responder responder,
              std::chrono::steady_clock::time_point issued = std::chrono::steady_clock::now());

std::string not_found_error(std::string_view name);

// No command needs more: the largest is a dictionary import, and the settings
// file it ends in holds 4 MiB.
inline constexpr size_t kMaxArgsBytes = 16 * 1024 * 1024;
std::string args_too_large_error(std::string_view name);
// The error of a command that needs the shared state before it exists.
std::string missing_state_error(std::string_view name);

// Registers the commands the dispatcher answers itself: get_audio_level,
// get_glossary_content and get_cloud_provider_schemas.
void register_served_commands();

}  // namespace murmex::commands
