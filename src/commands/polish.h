#pragma once
// Polish-model commands (list, download with progress and cancel, delete),
// the polish template commands, and the polish model's status, preload and
// unload.
namespace murmex::commands {

void register_polish_commands();

}  // namespace murmex::commands
