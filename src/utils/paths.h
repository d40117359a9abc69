#pragma once
// Process-wide table of the program's directories. Every path is derived on
// each call from the one set-once data directory.
#include <filesystem>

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
  static path temp_dir();  // created on every call
  static path log_dir();

  static void ensure_dirs();

  // Platform folders (XDG); "." when unknown.
  static path user_data_root();   // $XDG_DATA_HOME or ~/.local/share
  static path user_cache_root();  // $XDG_CACHE_HOME or ~/.cache
  static path user_state_root();  // $XDG_STATE_HOME or ~/.local/state
  static path home_dir();

  // Tests only: forget the data directory.
  static void reset_for_tests();
};

}  // namespace murmex
