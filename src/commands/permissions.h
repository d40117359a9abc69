#pragma once
// check_permission (inline) and apply_permission (async).
namespace murmex::commands {
void register_permissions_commands();
}
