#pragma once
#include <chrono>
#include <memory>

#include "audio/platform/audio_host.h"

namespace murmex::audio {

// Input straight from the PulseAudio server (or PipeWire's PulseAudio
// service), output through PortAudio. One connection to the server is made
// when the host is created and kept: a recording's stream is then one round
// trip away, where opening a device through ALSA's pulse plug-in costs tens
// of milliseconds, all lost from the start of a first recording.
//
// Null when no server answers within `connect_timeout`.
std::shared_ptr<AudioHost> make_pulse_host(std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(1000));

}  // namespace murmex::audio
