#pragma once
// One sherpa-onnx offline recognizer for a SenseVoice, Whisper or Qwen3-ASR
// model; whole 16 kHz buffers, one decode at a time per recognizer.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "stt_engine/models.h"
#include "stt_engine/provider.h"
#include "stt_engine/sherpa_onnx/c_api.h"
#include "stt_engine/sherpa_onnx/recognizer_spec.h"
#include "stt_engine/traits.h"

namespace murmex {

// Owns one recognizer handle; the mutex serialises decodes.
class ThreadSafeRecognizer {
 public:
  explicit ThreadSafeRecognizer(const SherpaOnnxOfflineRecognizer* handle) : handle_(handle) {}
  ~ThreadSafeRecognizer();
  ThreadSafeRecognizer(const ThreadSafeRecognizer&) = delete;
  ThreadSafeRecognizer& operator=(const ThreadSafeRecognizer&) = delete;

  // Decodes under the mutex (see sherpa::decode_samples).
  std::string decode(std::span<const float> samples);
  const SherpaOnnxOfflineRecognizer* raw() const { return handle_; }

 private:
  std::mutex mutex_;
  const SherpaOnnxOfflineRecognizer* handle_;
};

class SherpaOnnxEngine {
 public:
  // The recognizer configuration for a catalogue row, after the file checks;
  // no library call.
  static std::expected<sherpa::RecognizerSpec, std::string> build_spec(
      const std::filesystem::path& models_dir, const models::SttModelDef& row,
      const std::optional<std::string>& language_hint, InferenceProvider provider);

  // Loads the model (checked out of process first). Blocking.
  static std::expected<SherpaOnnxEngine, std::string> create(const std::filesystem::path& models_dir,
                                                             const models::SttModelDef& row,
                                                             const std::optional<std::string>& language_hint,
                                                             InferenceProvider provider);

  // Decodes the request's samples on the blocking pool.
  boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> transcribe(
      TranscriptionRequest request) const;

  EngineType engine_type() const { return engine_type_; }
  const std::shared_ptr<ThreadSafeRecognizer>& recognizer() const { return recognizer_; }

 private:
  SherpaOnnxEngine(std::shared_ptr<ThreadSafeRecognizer> r, EngineType t)
      : recognizer_(std::move(r)), engine_type_(t) {}
  std::shared_ptr<ThreadSafeRecognizer> recognizer_;
  EngineType engine_type_;
};

// "0.21": seconds with two decimals.
std::string format_duration_secs(double secs);

}  // namespace murmex
