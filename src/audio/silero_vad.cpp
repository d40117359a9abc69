// The silero voice-activity detector of the speech library.
#include <string>

#include "audio/stream_processor.h"
#include "logging/log.h"
#include "stt_engine/sherpa_onnx/c_api.h"
#include "stt_engine/sherpa_onnx/library.h"
#include "stt_engine/sherpa_onnx/model_check.h"

namespace murmex::audio {

namespace {

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

// Owns one detector handle; used only under the processor's lock.
class ThreadSafeVad final : public VoiceDetector {
 public:
  explicit ThreadSafeVad(const SherpaOnnxVoiceActivityDetector* handle) : handle_(handle) {}
  ~ThreadSafeVad() override { SherpaOnnxDestroyVoiceActivityDetector(handle_); }

  // One call for all the windows: the library judges each window in turn and
  // reports speech after the call when any of them was speech, the same
  // answer as asking after every window. While speech lasts it copies the
  // whole current segment on every call, so one call per chunk costs far less.
  // The one difference: the library ends an utterance only after a call
  // without speech, and turns stricter once an utterance passes 30 s, so
  // deep into long speech with only brief pauses a chunk's answer can differ
  // from window-by-window feeding.
  bool accept(std::span<const float> windows) override {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_, windows.data(), static_cast<int32_t>(windows.size()));
    bool speech = SherpaOnnxVoiceActivityDetectorDetected(handle_) != 0;
    // Finished segments are of no use here; drop them so they do not pile up.
    while (!SherpaOnnxVoiceActivityDetectorEmpty(handle_)) SherpaOnnxVoiceActivityDetectorPop(handle_);
    return speech;
  }

 private:
  const SherpaOnnxVoiceActivityDetector* handle_;
};

}  // namespace

std::unique_ptr<VoiceDetector> create_silero_detector(const std::filesystem::path& model) {
  std::string path = model.string();
  if (!valid_utf8(path)) {
    log::warn("vad_model_path_invalid_encoding");
    path.clear();
  }
  if (auto v = sherpa::check_library_version(); !v) {
    log::warn("silero_vad_creation_failed", {{"error", v.error()}});
    return nullptr;
  }
  // A malformed model can end the process inside the library: load it in a
  // probe process first.
  if (auto ok = sherpa::check_vad_model(model); !ok) {
    log::warn("silero_vad_creation_failed", {{"error", ok.error()}});
    return nullptr;
  }
  SherpaOnnxVadModelConfig config{};
  config.silero_vad.model = path.c_str();
  config.silero_vad.threshold = 0.15f;
  config.silero_vad.min_silence_duration = 0.25f;
  config.silero_vad.min_speech_duration = 0.1f;
  config.silero_vad.window_size = static_cast<int32_t>(VoiceDetector::kWindow);
  config.silero_vad.max_speech_duration = 30.0f;
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  const SherpaOnnxVoiceActivityDetector* handle = SherpaOnnxCreateVoiceActivityDetector(&config, 30.0f);
  if (!handle) {
    log::warn("silero_vad_creation_failed");
    return nullptr;
  }
  return std::make_unique<ThreadSafeVad>(handle);
}

}  // namespace murmex::audio
