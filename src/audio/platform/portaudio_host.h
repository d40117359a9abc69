#pragma once
#include <memory>

#include "audio/platform/audio_host.h"

namespace murmex::audio {

// PortAudio over ALSA (and PulseAudio through ALSA's pulse plug-in). Initialised
// once on first use; on a machine without sound hardware it has no devices.
std::shared_ptr<AudioHost> portaudio_host();

}  // namespace murmex::audio
