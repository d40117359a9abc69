#pragma once
// Process-wide table of the program's directories. Every path is derived on
// each call from the one set-once data directory.
#include <filesystem>
#include <string>

namespace murmex {

struct AppPaths {
  using path = std::filesystem::path;

  // Fixes the data directory; the first call wins.
  static void init_from_app_dir(const path& dir);

  static path data_dir();
  static path shared_data_dir();
  static path models_dir();
  static path recordings_dir();
  static path correction_learning_dir();
  static path correction_learning_file();
  static path cache_dir();
  // $XDG_CACHE_HOME/murmex: the web view's cache lives there.
  static path user_cache_dir();
  static path temp_dir();  // created on every call
  static path log_dir();

  static void ensure_dirs();

  // Start-up, before anything writes: removes the temporary files a killed
  // save or download left in our folders (they may hold an API key or part
  // of a model). Returns how many were removed.
  static size_t remove_stale_temporaries();

  // Platform folders (XDG); "." when unknown.
  static path user_data_root();   // $XDG_DATA_HOME or ~/.local/share
  static path user_cache_root();  // $XDG_CACHE_HOME or ~/.cache
  static path user_state_root();  // $XDG_STATE_HOME or ~/.local/state
  static path user_config_root(); // $XDG_CONFIG_HOME or ~/.config
  static path home_dir();

  // Tests only: forget the data directory.
  static void reset_for_tests();
};

// User data is the user's alone: folders 0700, files 0600.
// Creates the folder (and parents) and makes it 0700.
bool make_private_dir(const std::filesystem::path& dir, std::string& error);
// Drops every group and other permission bit under root (links are not
// followed); tightens what older versions left readable.
void tighten_private_tree(const std::filesystem::path& root);
// chmod 0600, errors ignored (the folder is private anyway).
void restrict_to_owner(const std::filesystem::path& file);

}  // namespace murmex
