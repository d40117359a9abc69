#pragma once
// insert_text, copy_to_clipboard and restore_clipboard.
namespace murmex::commands {
void register_text_commands();
}
