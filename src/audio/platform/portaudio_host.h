#pragma once
#include <memory>

#include "audio/platform/audio_host.h"

namespace murmex::audio {

// PortAudio over ALSA (and PulseAudio through ALSA's pulse plug-in). Initialised
// once on first use; on a machine without sound hardware it has no devices.
std::shared_ptr<AudioHost> portaudio_host();

// For a process about to end: no PortAudio start-up begins any more, and one
// under way is waited for (5 s at most). A process that ends in the middle
// of one can leave a sound library's shared lock held for good (JACK's
// metadata database), hanging every later program that starts PortAudio.
// Runs at exit; call it before any exit that skips atexit handlers.
void end_portaudio_starts();

}  // namespace murmex::audio
