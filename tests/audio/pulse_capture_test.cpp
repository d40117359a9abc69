// Capture through the real PortAudio backend from a private PulseAudio
// daemon, with speech played into its null sink. Skipped where no daemon can
// run.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_fixtures.h"
#include "audio/beep.h"
#include "audio/level_monitor.h"
#include "audio/platform/portaudio_host.h"
#include "audio/pulse_server.h"
#include "audio/recorder.h"
#include "audio/recording_capture.h"
#include "audio/wav_writer.h"
#include "logging/log.h"
#include "state/app_state.h"

namespace murmex::audio {
namespace {

using namespace std::chrono_literals;

double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size()) / 32768.0;
}

TEST(PulseCapture, RecordsSpeechPlayedIntoTheDefaultSource) {
  test::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio daemon can run here";
  auto speech = test::speech(pulse.dir(), "the quick brown fox jumps over the lazy dog", 48000, 2);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
  auto speech_wav = pulse.dir() / "speech_48000_2.wav";

  log::ScopedCapture cap;
  RecorderOptions opts;
  opts.host = portaudio_host();
  opts.init_timeout = 10s;
  AudioRecorder rec(opts);

  auto state = std::make_shared<AppState>();
  auto tx = std::make_shared<Channel<bool>>();
  *state->level_monitor_rx.lock() = tx;
  std::atomic<uint32_t> peak_level{0};
  auto monitor = LevelMonitor::create({state, portaudio_host(), nullptr,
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

// A click played into the microphone at the moment a recording starts is in
// that recording, every time: nothing at the start of a recording is lost to
// the device starting up.
TEST(PulseCapture, ClickPlayedAtTheStartIsInEveryRecording) {
  test::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio daemon can run here";
  auto click = pulse.dir() / "click.wav";
  {
    std::vector<int16_t> s(48 * 25 * 2, 0);
    for (size_t i = 48 * 5; i < s.size() / 2; ++i)
      s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(24000 * std::sin(2 * M_PI * 2000 * double(i) / 48000));
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(click.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_short(f, s.data(), static_cast<sf_count_t>(s.size() / 2));
    sf_close(f);
  }
  RecorderOptions opts;
  opts.host = portaudio_host();
  opts.init_timeout = 10s;
  AudioRecorder rec(opts);
  // The first recording starts the stream, whose first samples take a while
  // to come through the sound server; afterwards it stays warm.
  std::atomic<bool> live = false;
  ASSERT_TRUE(rec.start_streaming("default", [&](std::span<const int16_t> s, uint32_t, uint16_t) {
    if (!s.empty()) live = true;
  }));
  ASSERT_TRUE(test::wait_until([&] { return live.load(); }, 30s));
  ASSERT_TRUE(rec.stop());

  // Each take is a short dictation: the key is held for about half a second.
  int found = 0;
  for (int i = 0; i < 20; ++i) {
    std::mutex mutex;
    int16_t peak = 0;
    size_t samples = 0;
    auto key_down = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec.start_streaming("default", [&](std::span<const int16_t> s, uint32_t, uint16_t) {
      std::lock_guard lock(mutex);
      samples += s.size();
      for (int16_t v : s) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
    }));
    ASSERT_TRUE(pulse.play(click));  // returns once the click has been played
    std::this_thread::sleep_until(key_down + 500ms);
    auto held = std::chrono::steady_clock::now() - key_down;
    ASSERT_TRUE(rec.stop());
    std::lock_guard lock(mutex);
    // The recording covers the whole hold and has the click.
    double held_samples = std::chrono::duration<double>(held).count() * 48000 * 2;
    EXPECT_GT(double(samples), held_samples - 0.05 * 48000 * 2) << "take " << i << ": " << samples << " samples";
    if (peak > 12000) ++found;
  }
  EXPECT_EQ(found, 20);
}

TEST(PulseCapture, CuesPlayOnTheDefaultOutput) {
  test::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio daemon can run here";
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
