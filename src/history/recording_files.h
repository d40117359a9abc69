#pragma once
// Removal of dictation recordings. Paths come from the history database, so a
// path is only ever removed when it names a file inside the recordings
// directory once every symbolic link on the way has been resolved.
#include <filesystem>
#include <optional>
#include <string>

#include "utils/confined_files.h"

namespace murmex::history {

using RemoveOutcome = confined::RemoveOutcome;

RemoveOutcome remove_recording_file(const std::filesystem::path& file, const std::filesystem::path& recordings_dir);

// The file to open when a recording is read back: every link resolved, it is
// a regular file inside the recordings directory. Nothing otherwise.
std::optional<std::filesystem::path> readable_recording_file(const std::filesystem::path& file,
                                                             const std::filesystem::path& recordings_dir);

}  // namespace murmex::history
