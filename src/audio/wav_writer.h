#pragma once
// The recording file: the raw device input of one recording as a 16-bit PCM
// WAV in the recordings directory, kept so a failed dictation can be retried.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/recording_capture.h"

namespace murmex::audio {

// "%Y%m%d_%H%M%S_<task id>.wav" of the UTC time.
std::string recording_file_name(uint64_t task_id, std::chrono::system_clock::time_point now);
// The file in AppPaths::recordings_dir().
std::filesystem::path recording_file_path(uint64_t task_id, std::chrono::system_clock::time_point now);

// Writes the raw buffer (interleaved, at the device rate) and returns the
// path as text, or nothing when no file was written. A failed write leaves no
// file behind. Holds the buffer's lock while writing.
std::optional<std::string> save_raw_audio_to_file(const std::optional<std::filesystem::path>& path, SampleBuffer& raw,
                                                  uint32_t sample_rate, uint16_t channels);

}  // namespace murmex::audio
