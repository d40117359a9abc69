/*
 * Chooses and holds the process-wide audio host, and picks input devices by name from any host.
 * The choice is made on the first request and kept under a mutex until another host is installed;
 * installing null makes the next request choose again.
 */
#include "audio/platform/audio_host.h"

#include <mutex>
#include <thread>

#include "audio/platform/portaudio_host.h"
#include "audio/platform/pulse_host.h"
#include "logging/log.h"

namespace murmex::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

namespace {
std::mutex g_host_mutex;
std::shared_ptr<AudioHost>& installed_host() {
  // Allocated once and never freed, so the pointer stays valid even while other statics are being
  // destroyed at exit.
  static auto* h = new std::shared_ptr<AudioHost>();
  return *h;
}
}  // namespace

std::shared_ptr<AudioHost> default_host() {
  // Held during the whole choice, so threads asking at the same time for the first time get the
  // same host.
  std::lock_guard lock(g_host_mutex);
  auto& h = installed_host();
  if (!h) {
    // The sound server directly when one runs; PortAudio (ALSA) otherwise.
    h = make_pulse_host();
    log::info("audio_host_selected", {{"host", h ? "pulse" : "portaudio"}});
    if (h) {
      // Cues still play through PortAudio, whose start-up probes every
      // device for a good part of a second: not on the first cue's time.
      std::thread([] { (void)portaudio_host()->default_output_device(); }).detach();
    } else {
      h = portaudio_host();
    }
  }
  return h;
}

void set_default_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_host_mutex);
  installed_host() = std::move(host);
}

std::shared_ptr<InputDevice> pick_input_device(AudioHost& host, const std::string* name) {
  if (name && *name != "default") {
    // A failed listing, a device whose name cannot be read and an unmatched name all end at the
    // default device below.
    if (auto devices = host.input_devices()) {
      for (auto& d : *devices) {
        auto n = d->name();
        if (n && *n == *name) return d;
      }
    }
  }
  return host.default_input_device();
}

}  // namespace murmex::audio
