#pragma once
// A failed dictation kept its recording: recognize it again with the local
// model the current settings resolve to, rewrite its history entry as a
// success, delete the recording and deliver the text like a dictation.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "history/types.h"
#include "stt_engine/traits.h"

namespace murmex {
class AppState;
class UnifiedEngineManager;
}  // namespace murmex

namespace murmex::services {

struct RetryExecutionPlan {
  std::string engine_label;
  std::string model_name;
  std::string language;
  bool cloud = false;
  EngineType engine_type = EngineType::Whisper;
};

struct PreparedRetryTranscription {
  std::string entry_id;
  std::string audio_path;
  RetryExecutionPlan plan;
  uint64_t task_id = 0;
};

struct RetryTranscriptionOutput {
  std::string raw_text;
  RetryExecutionPlan plan;
  uint64_t stt_ms = 0;
};

std::expected<PreparedRetryTranscription, std::string> prepare_retry_transcription(AppState& state,
                                                                                   const std::string& entry_id,
                                                                                   const TranscriptionEntry& entry);
// 16 kHz mono floats from a recording file (any rate, two channels averaged).
std::expected<std::vector<float>, std::string> load_retry_audio_samples_f32(const std::string& path);
boost::asio::awaitable<std::expected<RetryTranscriptionOutput, std::string>> transcribe_retry_audio_file(
    PreparedRetryTranscription prepared, std::shared_ptr<UnifiedEngineManager> manager);
EntryUpdates build_retry_entry_updates(const RetryTranscriptionOutput& output, const std::string& final_text,
                                       uint64_t polish_ms);

// The command's body: the final text or the error text.
boost::asio::awaitable<std::expected<std::string, std::string>> retry_transcription(std::shared_ptr<AppState> state,
                                                                                    std::string entry_id);

}  // namespace murmex::services
