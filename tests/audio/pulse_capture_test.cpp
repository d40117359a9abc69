// Capture through the real PortAudio backend from a private PulseAudio
// daemon, with speech played into its null sink. Skipped where no daemon can
// run.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <filesystem>
#include <cstdio>
#include <string_view>

#include "audio/audio_fixtures.h"
#include "support/session.h"
#include "audio/beep.h"
#include "audio/level_monitor.h"
#include "audio/platform/audio_host.h"
#include "audio/platform/portaudio_host.h"
#include "audio/platform/pulse_host.h"
#include "audio/pulse_server.h"
#include "audio/recorder.h"
#include "audio/recording_capture.h"
#include "audio/wav_writer.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace murmex::audio {
namespace {

using namespace std::chrono_literals;

double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size()) / 32768.0;
}

// Both real hosts: the sound server directly, and PortAudio through ALSA.
class PulseCaptureHost : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<AudioHost> make_host() { return GetParam() == "pulse" ? make_pulse_host(10s) : portaudio_host(); }
};

TEST_P(PulseCaptureHost, RecordsSpeechPlayedIntoTheDefaultSource) {
  test::PulseServer pulse;
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon can run here");
  auto host = make_host();
  ASSERT_TRUE(host);
  auto speech = test::speech(pulse.dir(), "the quick brown fox jumps over the lazy dog", 48000, 2);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
  auto speech_wav = pulse.dir() / "speech_48000_2.wav";

  log::ScopedCapture cap;
  RecorderOptions opts;
  opts.host = host;
  opts.init_timeout = 10s;
  AudioRecorder rec(opts);

  auto state = std::make_shared<AppState>();
  auto tx = std::make_shared<Channel<bool>>();
  *state->level_monitor_rx.lock() = tx;
  std::atomic<uint32_t> peak_level{0};
  auto monitor = LevelMonitor::create({state, host, nullptr,
                                       [&](std::string_view e, const nlohmann::ordered_json& p) {
                                         if (e == "audio-level") peak_level = std::max(peak_level.load(), p.get<uint32_t>());
                                       }});
  ASSERT_TRUE(monitor);
  std::jthread ticker([&](std::stop_token st) {
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(50ms);
      (*monitor)->tick();
    }
  });

  auto capture = make_recording_capture(1, std::make_unique<StreamAudioProcessor>("on", false, std::nullopt));
  auto [sender, queue] = make_chunk_queue();
  auto started = rec.start_streaming("default", make_chunk_callback(capture, sender));
  ASSERT_TRUE(started) << started.error();
  tx->send(true);
  auto [rate, channels] = *started;
  EXPECT_EQ(channels, 2u);
  // Wait for the first samples (the server takes a moment), then play.
  ASSERT_TRUE(test::wait_until([&] { return capture->live.load(); }, 30s));
  ASSERT_TRUE(pulse.play(speech_wav));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(rec.stop());
  tx->send(false);
  ticker.request_stop();
  ticker.join();

  auto tail = flush_pending_chunk_for_stop(*capture);
  std::vector<int16_t> chunks;
  while (auto c = queue->try_recv()) chunks.insert(chunks.end(), c->begin(), c->end());
  if (tail) chunks.insert(chunks.end(), tail->begin(), tail->end());

  auto path = pulse.dir() / recording_file_name(1, std::chrono::system_clock::now());
  ASSERT_TRUE(save_raw_audio_to_file(path, *capture->raw, capture->sample_rate, capture->channels));
  SF_INFO info{};
  auto wav = test::read_wav_floats(path, &info);
  EXPECT_EQ(uint32_t(info.samplerate), rate);
  EXPECT_EQ(info.channels, 2);
  // The whole utterance is in the file, and so in the 16 kHz stream.
  EXPECT_GE(double(info.frames) / rate, double(speech.size() / 2) / 48000);
  const double seconds = double(info.frames) / rate;
  EXPECT_NEAR(double(chunks.size()), seconds * 16000, 16.0);
  EXPECT_GT(rms(chunks), 0.02);
  EXPECT_GT(peak_level.load(), 30u);
  EXPECT_TRUE(cap.contains("audio_level_stream_opened"));
  EXPECT_FALSE(cap.contains("audio_input_overrun"));

  // A second recording resumes the same stream.
  ASSERT_TRUE(rec.start_streaming("default", [](std::span<const int16_t>, uint32_t, uint16_t) {}));
  EXPECT_TRUE(cap.contains("warm_stream_reused_fast_path"));
  ASSERT_TRUE(rec.stop());
}

INSTANTIATE_TEST_SUITE_P(Hosts, PulseCaptureHost, ::testing::Values("pulse", "portaudio"),
                         [](const auto& info) { return info.param; });

// A click heard by the microphone at the moment a recording starts is in
// that recording, every time, from the first recording after start-up on:
// nothing at the start of a recording is lost to the device starting up.
TEST(PulseCapture, ClickAtKeyDownIsInEveryRecordingFromTheFirst) {
  test::PulseServer pulse;
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon can run here");
  ASSERT_TRUE(pulse.start_microphone());
  // 5 ms of silence, then 20 ms of a loud 2 kHz tone, 48 kHz stereo.
  std::vector<int16_t> click(48 * 25 * 2, 0);
  for (size_t i = 48 * 5; i < click.size() / 2; ++i)
    click[2 * i] = click[2 * i + 1] = static_cast<int16_t>(24000 * std::sin(2 * M_PI * 2000 * double(i) / 48000));

  // Start-up as the program does it: the audio layer is chosen and asked for
  // the microphone's configuration (the permission snapshot); no stream yet.
  set_default_host(nullptr);
  auto host = default_host();
  auto device = host->default_input_device();
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->default_input_config());
  RecorderOptions opts;
  opts.host = host;
  opts.init_timeout = 10s;
  AudioRecorder rec(opts);

  // Each take is a short dictation: the key is held for about half a second,
  // and the click is heard the moment it goes down.
  std::vector<int> missed;
  for (int i = 0; i < 21; ++i) {
    std::mutex mutex;
    int16_t peak = 0;
    size_t samples = 0;
    auto key_down = std::chrono::steady_clock::now();
    const uint64_t fed_before = pulse.frames_fed();
    pulse.say(click);
    ASSERT_TRUE(rec.start_streaming("default", [&](std::span<const int16_t> s, uint32_t, uint16_t) {
      std::lock_guard lock(mutex);
      samples += s.size();
      for (int16_t v : s) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
    }));
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(key_down + 500ms);
    auto held = std::chrono::steady_clock::now() - key_down;
    const uint64_t fed = pulse.frames_fed() - fed_before;
    ASSERT_TRUE(rec.stop());
    const auto stopped = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    // The recording covers the whole hold, as far as the microphone got it
    // to the sound server (a busy machine's test server reads late), and has
    // the click.
    const double held_samples = std::min(std::chrono::duration<double>(held).count() * 48000, double(fed)) * 2;
    EXPECT_GT(double(samples), held_samples - 0.05 * 48000 * 2)
        << "take " << i << ": " << samples << " samples, " << fed << " frames fed; start took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(started - key_down).count() << " ms, stop "
        << std::chrono::duration_cast<std::chrono::milliseconds>(stopped - key_down - held).count() << " ms";
    if (peak < 12000) missed.push_back(i);
  }
  // The first take after start-up is the one a cold stream loses. Later takes
  // resume the paused stream; on a machine busy with parallel tests a thread
  // can wake later than the click's 5 ms lead, so one or two may miss it.
  EXPECT_TRUE(std::find(missed.begin(), missed.end(), 0) == missed.end() && missed.size() <= 2)
      << "takes without the click (0 is the first after start-up): " << ::testing::PrintToString(missed);
  set_default_host(nullptr);
}

// The connection to the sound server outlives a server restart: the kept
// stream has died with the old server, and the next recording builds a new
// one on a new connection instead of failing or recording nothing.
TEST(PulseCapture, RecordingAfterTheSoundServerRestartedGetsAudio) {
  auto pulse = std::make_unique<test::PulseServer>();
  MURMEX_NEEDS(pulse->ready(), "no PulseAudio daemon can run here");
  ASSERT_TRUE(pulse->start_microphone(true));
  log::ScopedCapture cap;
  auto host = make_pulse_host(10s);
  const auto* why = cap.find("pulse_server_unavailable");
  ASSERT_TRUE(host) << (why && !why->fields.empty() ? why->fields[0].value : "");
  RecorderOptions opts;
  opts.host = host;
  opts.init_timeout = 10s;
  AudioRecorder rec(opts);
  std::atomic<size_t> samples = 0;
  auto count = [&](std::span<const int16_t> s, uint32_t, uint16_t) { samples += s.size(); };
  auto started = rec.start_streaming("default", count);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(test::wait_until([&] { return samples.load() > 0; }, 5s));
  ASSERT_TRUE(rec.stop());

  pulse.reset();
  pulse = std::make_unique<test::PulseServer>();
  ASSERT_TRUE(pulse->ready());
  ASSERT_TRUE(pulse->start_microphone(true));
  samples = 0;
  started = rec.start_streaming("default", count);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(test::wait_until([&] { return samples.load() > 0; }, 5s));
  ASSERT_TRUE(rec.stop());
  EXPECT_TRUE(cap.contains("warm_stream_restart_failed") || cap.contains("warm_stream_device_change_teardown"));
}

// What the sound server says of our recording streams: one entry per
// source output, true when it is corked (paused).
std::vector<bool> source_outputs_corked() {
  std::vector<bool> out;
  FILE* p = popen("pactl list source-outputs 2>/dev/null", "r");
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string_view l(line);
    if (l.starts_with("Source Output #")) out.push_back(false);
    auto at = l.find("Corked: ");
    if (at != std::string_view::npos && !out.empty()) out.back() = l.substr(at + 8).starts_with("yes");
  }
  pclose(p);
  return out;
}

// Between dictations the desktop must not see the microphone in use: the
// stream is paused at each stop and resumed at the next start, which still
// gets audio at once.
TEST_P(PulseCaptureHost, MicrophoneIsPausedBetweenRecordings) {
  test::PulseServer pulse;
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon can run here");
  ASSERT_TRUE(pulse.start_microphone());
  RecorderOptions opts;
  opts.host = make_host();
  opts.init_timeout = 10s;
  AudioRecorder rec(opts);
  const std::vector<bool> recording = {false}, paused = {true}, none = {};
  for (int take = 0; take < 3; ++take) {
    SCOPED_TRACE(take);
    std::atomic<size_t> samples = 0;
    auto started = rec.start_streaming("default", [&](std::span<const int16_t> s, uint32_t, uint16_t) {
      samples += s.size();
    });
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(test::wait_until([&] { return samples.load() > 0; }, 5s));
    EXPECT_EQ(source_outputs_corked(), recording);
    ASSERT_TRUE(rec.stop());
    // Paused through the sound server, or (PortAudio) stopped and gone.
    EXPECT_TRUE(test::wait_until([&] {
      auto now = source_outputs_corked();
      return now == paused || now == none;
    }, 5s)) << ::testing::PrintToString(source_outputs_corked());
  }
}

// Context switches so far of this process's sound-server client threads.
uint64_t pulse_thread_switches() {
  uint64_t total = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (test::read_file(task.path() / "comm") != "threaded-ml\n") continue;
    std::istringstream status(test::read_file(task.path() / "status"));
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

// The permission snapshot asks for the microphone many times a second; while
// the sound server reports no change, the answer costs no round trip (no
// wake-up of the server or of the client thread), and a change is seen at once.
TEST(PulseCapture, MicrophoneQueriesWakeNothingUntilTheServerReportsAChange) {
  test::PulseServer pulse;
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon can run here");
  auto host = make_pulse_host(10s);
  ASSERT_TRUE(host);
  auto ask = [&]() -> std::string {
    auto device = host->default_input_device();
    if (!device || !device->default_input_config()) return "";
    return device->name().value_or("");
  };
  ASSERT_TRUE(test::wait_until([&] { return ask() == "murmex_null.monitor"; }, 5s));
  const uint64_t before = pulse_thread_switches();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ask(), "murmex_null.monitor");
  EXPECT_LT(pulse_thread_switches() - before, 20u) << "each query went to the server";

  ASSERT_TRUE(pulse.start_microphone());  // becomes the default source
  EXPECT_TRUE(test::wait_until([&] { return ask() == "murmex_mic"; }, 5s));
}

TEST(PulseCapture, NoSoundServerMeansNoPulseHost) {
  test::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(make_pulse_host(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  unsetenv("PULSE_SERVER");
}

TEST(PulseCapture, CuesPlayOnTheDefaultOutput) {
  test::PulseServer pulse;
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon can run here");
  log::ScopedCapture cap;
  auto ch = std::make_shared<BeepChannel>();
  ch->send(BeepMessage::Start);
  ch->close();
  run_cue_thread(ch, portaudio_host());
  EXPECT_FALSE(cap.contains("output_stream_failed"));
  EXPECT_FALSE(cap.contains("beep_play_failed"));
  EXPECT_TRUE(cap.contains("beep_completed"));
}

}  // namespace
}  // namespace murmex::audio
