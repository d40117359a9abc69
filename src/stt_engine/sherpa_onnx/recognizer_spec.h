#pragma once
// Everything needed to build one sherpa-onnx offline recognizer, as plain
// values: the engine builds its C configuration from it, and the model check
// hands it to the probe program as JSON so both load exactly the same thing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stt_engine/sherpa_onnx/c_api.h"
#include "stt_engine/traits.h"

namespace murmex::sherpa {

struct RecognizerSpec {
  EngineType engine = EngineType::SenseVoice;
  std::string model_name;
  std::string provider = "cpu";
  int32_t num_threads = 1;
  std::string tokens;  // empty: not set
  // SenseVoice
  std::string sense_voice_model;
  // Whisper
  std::string whisper_encoder;
  std::string whisper_decoder;
  std::optional<std::string> whisper_language;
  // Qwen3-ASR
  std::string qwen_conv_frontend;
  std::string qwen_encoder;
  std::string qwen_decoder;
  std::string qwen_tokenizer;  // a directory

  std::string to_json() const;
  static std::expected<RecognizerSpec, std::string> from_json(std::string_view text);

  // The files (tokenizer directory expanded) whose size and modification
  // time identify the model set on disk.
  std::vector<std::filesystem::path> model_files() const;
};

// The C configuration for a spec; its pointers refer into the spec, which
// must outlive the returned value's use.
SherpaOnnxOfflineRecognizerConfig make_config(const RecognizerSpec& spec);

// Inference threads: available parallelism capped at 4, 2 when unknown.
int32_t default_thread_count();

// Shortest buffer handed to the library: its feature code reads past the end
// of buffers of fewer than seven 25 ms frames.
inline constexpr size_t kMinDecodeSamples = 1600;  // 0.1 s

// Creates a stream, feeds the samples (padded with silence to the minimum),
// decodes and returns the trimmed "text" of the JSON result ("" when there is
// none or it does not parse). The caller serialises access to the recognizer.
std::string decode_samples(const SherpaOnnxOfflineRecognizer* recognizer, std::span<const float> samples);

// Trims Unicode white space at both ends.
std::string trim_unicode_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace murmex::sherpa
