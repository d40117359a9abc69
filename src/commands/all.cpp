/*
 * Fills the command registry by running each module's registration function in turn. The functions
 * are declared by hand here instead of coming from the modules' headers, so a new module needs
 * both a declaration and a call: with the declaration alone the program still builds, but that
 * module's commands are not registered from here.
 */
#include "commands/all.h"

// Each module declares its registration function here and is called below.
namespace murmex::commands {
void register_served_commands();
void register_system_commands();
void register_model_commands();
void register_settings_commands();
void register_polish_commands();
void register_check_commands();
void register_history_commands();
void register_window_commands();
void register_permissions_commands();
void register_hotkey_commands();

void register_dictionary_commands();
void register_recording_commands();
void register_text_commands();

void register_all() {
  register_dictionary_commands();
  register_served_commands();
  register_system_commands();
  register_model_commands();
  register_settings_commands();
  register_polish_commands();
  register_check_commands();
  register_history_commands();
  register_window_commands();
  register_permissions_commands();
  register_recording_commands();
  register_text_commands();
  register_hotkey_commands();
}

}  // namespace murmex::commands
