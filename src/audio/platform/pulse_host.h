#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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

// Whether the server has a default source that exists, as the host's own
// connection last heard it: one subscription to source and server changes,
// so asking costs no round trip. Nothing when `host` is not a pulse host or
// its connection is down (ask the device instead).
std::optional<bool> pulse_input_present(AudioHost& host);
// Calls `listener` on the server's event thread (keep it short; no audio
// calls from it) whenever that answer flips; the handle keeps it
// registered. Null when `host` is not a pulse host.
std::shared_ptr<void> watch_pulse_input(AudioHost& host, std::function<void()> listener);

}  // namespace murmex::audio
