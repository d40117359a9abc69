#pragma once
// What start-up had to do with the user's files that the user must hear of
// (a damaged history or settings file set aside, a folder that cannot be
// used). Collected while the program starts; the main window asks for them
// with `get_startup_notices` once its page is up.
#include <string>
#include <string_view>
#include <vector>

namespace murmex::startup_notices {

struct Notice {
  // "history_set_aside", "history_unavailable", "settings_set_aside",
  // "settings_partly_reset", "folder_unusable", "hotkey_taken".
  std::string kind;
  // Where the old file went, or the folder concerned; may be empty. For a
  // hotkey another program holds: the profile id.
  std::string path;
  // The settings reset to their defaults (comma separated), the error text,
  // or the hotkey.
  std::string detail;
  // folder_unusable: the private folder used instead for this run, if any.
  std::string stand_in{};

  bool operator==(const Notice&) const = default;
};

void add(Notice notice);
// Drops the notices of `kind` for `path` (a trouble that has gone away).
void remove(std::string_view kind, std::string_view path);
std::vector<Notice> all();
void clear_for_tests();

}  // namespace murmex::startup_notices
