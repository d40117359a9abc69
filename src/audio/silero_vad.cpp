#include "audio/stream_processor.h"
#include "logging/log.h"

namespace murmex::audio {

std::unique_ptr<VoiceDetector> create_silero_detector(const std::filesystem::path&) {
  log::warn("silero_vad_creation_failed");
  return nullptr;
}

}  // namespace murmex::audio
