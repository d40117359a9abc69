#pragma once
// The task of one recording: the focused window's text as context, the
// recognizer that consumes the chunk queue, the final text, post-processing,
// polishing, the recording file, and the hand-over to finalisation. It checks
// for cancellation before each step that would make its work visible.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/recording_capture.h"
#include "state/settings.h"
#include "stt_engine/traits.h"

namespace murmex {
class AppState;
}

namespace murmex::services {

struct SessionTaskInputs {
  std::shared_ptr<AppState> state;
  CloudSttConfig cloud_config;
  std::string language;
  std::optional<std::string> polish_template_id;
  std::shared_ptr<audio::ChunkQueue> chunks;  // the only receiver
  uint64_t task_id = 0;
  std::optional<std::string> domain;
  std::optional<std::string> subdomain;
  std::optional<std::string> glossary;
  bool window_context_enabled = false;
  bool streaming = false;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::shared_ptr<audio::SampleBuffer> raw;  // the whole device input, for the WAV file
  std::optional<std::filesystem::path> wav_path;
  // Set once the start has announced "recording"; the task's own status
  // events wait for it so the UI never sees them out of order.
  std::shared_ptr<std::atomic<bool>> announced;
};

// A recording held this long that brings (almost) no audio is told as a
// silent microphone; a shorter one is a tap, dropped without a word.
inline constexpr std::chrono::milliseconds kMicrophoneCheckAfter{1000};

boost::asio::awaitable<void> run_session_task(SessionTaskInputs inputs);

// "Volcengine", "Aliyun", "Eleven Labs", or the provider id itself.
std::string streaming_provider_display_name(std::string_view provider_type);

// A failure's reason as the pill shows it: its first paragraph, bounded.
std::string failure_tooltip(const std::string& error);

}  // namespace murmex::services
