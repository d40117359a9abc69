// Recording file, cues and level meter.
#include <sys/resource.h>

#include <csignal>
#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "audio/beep.h"
#include "audio/level_monitor.h"
#include "audio/wav_writer.h"
#include "logging/log.h"
#include "state/app_state.h"

namespace murmex::audio {
namespace {

using namespace std::chrono_literals;

// Accepts a null record and returns a marker text for a missing record or field, so a failed check
// prints what was missing instead of crashing the test.
std::string field(const log::Record* r, std::string_view name) {
  if (!r) return "<no record>";
  for (auto& f : r->fields)
    if (f.name == name) return f.value;
  return "<no field>";
}

// ---- recording file ------------------------------------------------------------------

TEST(RecordingFile, NameIsUtcStartTimeAndTaskId) {
  using namespace std::chrono;
  // The extra 900 ms must be cut off, not rounded up: the name says 093015 and not 093016.
  auto t = sys_days{2025y / March / 14} + 9h + 30min + 15s + 900ms;
  EXPECT_EQ(recording_file_name(42, system_clock::time_point(t)), "20250314_093015_42.wav");
}

// Goes through the refusals one after another: no path, no samples, no sample rate, no directory.
// Each step removes the previous obstacle so that the next one is reached.
TEST(RecordingFile, NothingIsWrittenWithoutInputOrFormat) {
  test::TempDir dir;
  SampleBuffer raw;
  EXPECT_FALSE(save_raw_audio_to_file(std::nullopt, raw, 48000, 2));
  log::ScopedCapture cap;
  EXPECT_FALSE(save_raw_audio_to_file(dir / "a.wav", raw, 48000, 2));
  EXPECT_TRUE(cap.contains("raw_audio_buffer_empty-no_file_saved"));
  // With samples present, the zero rate is now what stops the save.
  raw.lock()->assign(100, 5);
  EXPECT_FALSE(save_raw_audio_to_file(dir / "a.wav", raw, 0, 2));
  EXPECT_TRUE(cap.contains("audio_params_not_set-cannot_save_file"));
  EXPECT_FALSE(save_raw_audio_to_file(dir / "missing" / "a.wav", raw, 16000, 1));
  EXPECT_TRUE(cap.contains("wav_create_failed"));
  // Also shows that the absent parent directory was not created along the way.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RecordingFile, FailedWriteLeavesNoPartialFile) {
  test::TempDir dir;
  SampleBuffer raw;
  // 200000 samples take 400000 bytes, four times the limit set below.
  raw.lock()->assign(200000, 1234);
  log::ScopedCapture cap;
  // Cap the file size so the write runs out of room halfway.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that the code under test can handle.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Lowers the soft limit alone; the hard limit stays as it was, so the old value can be put back.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save_raw_audio_to_file(dir / "rec.wav", raw, 16000, 1);
  // The limit applies to the whole process, so it is lifted before any check and before other
  // tests write files.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(result);
  // Buffering decides whether the lack of room shows during the write or when the file is closed,
  // so either message will do.
  EXPECT_TRUE(cap.contains("wav_write_failed") || cap.contains("wav_finalize_failed"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RecordingFile, SavedFileHoldsTheRawSamples) {
  test::TempDir dir;
  SampleBuffer raw;
  // Holds both ends of the 16-bit range, where scaling or a detour through float would be most
  // likely to alter a value.
  raw.lock()->assign({1, -2, 3, -4, 32767, -32768});
  log::ScopedCapture cap;
  auto path = save_raw_audio_to_file(dir / "rec.wav", raw, 44100, 2);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir / "rec.wav").string());
  // Counts single samples, not frames: 6 samples in 2 channels are 3 frames.
  EXPECT_EQ(field(cap.find("raw_audio_saved"), "samples"), "6");
  SF_INFO info{};
  SNDFILE* f = sf_open(path->c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  std::vector<int16_t> back(6);
  sf_read_short(f, back.data(), 6);
  sf_close(f);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(back, (std::vector<int16_t>{1, -2, 3, -4, 32767, -32768}));
}

// ---- cues ------------------------------------------------------------------------------

int zero_crossings(std::span<const int16_t> s) {
  // Counts changes of sign, with zero taken as positive. Between stretches of equal length, more
  // crossings mean a higher pitch.
  int n = 0;
  for (size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
  return n;
}

// Widens to int before taking the magnitude, so -32768 gives 32768. An empty span gives 0.
int peak(std::span<const int16_t> s) {
  int p = 0;
  for (int16_t v : s) p = std::max(p, std::abs(int(v)));
  return p;
}

TEST(Cues, TonesAreShortMonoWavsGlidingTheRightWay) {
  for (bool start : {true, false}) {
    const auto& bytes = start ? start_cue_wav() : stop_cue_wav();
    // A 44-byte header plus 6615 samples of 2 bytes is 13274; at 44100 Hz those samples last 150
    // ms.
    EXPECT_EQ(bytes.size(), 13274u);
    auto wav = decode_wav(bytes);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->sample_rate, 44100u);
    EXPECT_EQ(wav->channels, 1u);
    ASSERT_EQ(wav->samples.size(), 6615u);
    EXPECT_EQ(wav->samples.front(), 0);
    EXPECT_LT(std::abs(wav->samples.back()), 200);  // faded out
    std::span<const int16_t> s = wav->samples;
    // The first and the last 50 ms, each a third of the cue. Equal lengths make their crossings
    // and peaks comparable.
    auto first = s.first(2205), last = s.last(2205);
    if (start) {
      EXPECT_GT(zero_crossings(last), zero_crossings(first));  // rising pitch
      EXPECT_GT(peak(last), peak(first));                      // growing louder
      EXPECT_NEAR(peak(s) / 32767.0, 0.29, 0.02);
    } else {
      EXPECT_LT(zero_crossings(last), zero_crossings(first));
      EXPECT_LT(peak(last), peak(first));
    }
  }
  // Forty zero bytes carry no WAV header, so decoding must report an error.
  EXPECT_FALSE(decode_wav(std::vector<uint8_t>(40, 0)));
}

TEST(Cues, StopWithin300msIsDebouncedAndDisabledCuesAreSkipped) {
  // The player reads this variable as its clock, so the test moves time by hand and needs no
  // sleeping.
  uint64_t now = 1'700'000'000'000;
  BeepPlayer player([&] { return now; });
  auto ch = std::make_shared<BeepChannel>();
  player.set_sender(ch);
  player.initialize(true);
  log::ScopedCapture cap;

  player.play_cue(BeepMessage::Start);
  now += 200;
  player.play_cue(BeepMessage::Stop);
  EXPECT_EQ(field(cap.find("beep_debounced"), "elapsed_ms"), "200");
  // The start cue went through and the held-back stop cue did not, so the channel is empty after
  // one message.
  EXPECT_EQ(ch->try_recv(), BeepMessage::Start);
  EXPECT_FALSE(ch->try_recv());

  player.disable();
  now += 300;
  player.play_cue(BeepMessage::Start);
  // Exactly 300 ms after the previous cue is no longer too early: this one gets past the debounce
  // and is skipped for being disabled.
  now += 300;
  player.play_cue(BeepMessage::Stop);
  EXPECT_TRUE(cap.contains("beep_skipped-start_disabled"));
  EXPECT_TRUE(cap.contains("beep_skipped-stop_disabled"));
  EXPECT_FALSE(ch->try_recv());

  // The debounce ran while cues were off: the next cue within 300 ms is still held back.
  player.enable();
  // 100 ms after the stop cue that was skipped while disabled, so that skipped cue still counts as
  // the latest one.
  now += 100;
  player.play_cue(BeepMessage::Stop);
  EXPECT_FALSE(ch->try_recv());
  now += 300;
  player.play_cue(BeepMessage::Stop);
  EXPECT_EQ(ch->try_recv(), BeepMessage::Stop);
}

TEST(Cues, CueThreadPlaysEachCueInOrder) {
  auto host = std::make_shared<FileHost>();
  auto ch = std::make_shared<BeepChannel>();
  ch->send(BeepMessage::Start);
  ch->send(BeepMessage::Stop);
  // Closing the channel first lets the call below play what is queued and then return on the
  // test's own thread.
  ch->close();
  log::ScopedCapture cap;
  run_cue_thread(ch, host);
  auto played = host->played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], decode_wav(start_cue_wav())->samples);
  EXPECT_EQ(played[1], decode_wav(stop_cue_wav())->samples);
  EXPECT_TRUE(cap.contains("beep_completed"));

  auto silent_host = std::make_shared<FileHost>();
  silent_host->set_output_available(false);
  auto ch2 = std::make_shared<BeepChannel>();
  // This channel was not closed by the test: the missing output is what ends the call, and it
  // leaves the channel refusing further cues.
  run_cue_thread(ch2, silent_host);
  EXPECT_TRUE(cap.contains("output_stream_failed"));
  EXPECT_FALSE(ch2->send(BeepMessage::Start));  // later cues go nowhere
}

// ---- level meter ---------------------------------------------------------------------------

TEST(LevelMeter, LevelFollowsDecibelsBetweenMinus60AndZero) {
  // The level maps -60 dB to 0 and 0 dB to 100. An rms of 0.1 is -20 dB, so 40 / 60 * 100 = 66.7
  // is cut to 66. An rms of 2.0 lies above 0 dB and is held at 100; zero, which has no logarithm,
  // must give 0.
  struct Case {
    double rms;
    uint32_t level;
  } cases[] = {{1.0, 100}, {0.1, 66}, {0.001, 0}, {0.0001, 0}, {0.0, 0}, {2.0, 100}};
  for (auto& c : cases) EXPECT_EQ(level_from_rms(c.rms), c.level) << c.rms;
  std::vector<float> square(480);
  // Flips between -1 and 1 every 24 samples. Each square is 1, so the rms is 1 and the level 100.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 1.0f : -1.0f;
  EXPECT_EQ(buffer_level(square), 100u);
  EXPECT_EQ(buffer_level({}), 0u);
}

// Sets up a LevelMonitor that runs when the test calls tick(), with a clock and an event list the
// test controls. The channel has to be in the state before the monitor is created, because
// creation takes it from there. Clock and event sink point back into the rig, so the rig must stay
// in place.
struct MonitorRig {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<Channel<bool>> tx = std::make_shared<Channel<bool>>();
  std::shared_ptr<FileHost> host = std::make_shared<FileHost>();
  uint64_t now = 1'700'000'000'000;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::unique_ptr<LevelMonitor> monitor;

  explicit MonitorRig(FileInputSpec mic = {}) {
    *state->level_monitor_rx.lock() = tx;
    host->add_input(std::move(mic));
    auto m = LevelMonitor::create(
        {state, host, [this] { return now; },
         [this](std::string_view e, const nlohmann::ordered_json& p) { events.emplace_back(std::string(e), p); }});
    EXPECT_TRUE(m);
    monitor = std::move(*m);
  }
  // One tick at `level`, 50 ms later than the last; returns the activity event, if any.
  std::optional<bool> tick(uint32_t level) {
    now += 50;
    monitor->shared_level().store(level);
    // Clearing first means the list holds the events of this tick alone afterwards.
    events.clear();
    monitor->tick();
    for (auto& [e, p] : events)
      if (e == "audio-activity") return p.get<bool>();
    // No event is different from an event saying false, and the tests rely on telling them apart.
    return std::nullopt;
  }
};

TEST(LevelMeter, ActivityWaitsOutTheFirst400msAndHasHysteresis) {
  FileInputSpec silent_mic;  // delivers nothing: the test sets the level itself
  MonitorRig rig(silent_mic);
  // The wait counts from this time, and each tick adds 50 ms, so the first tick comes at 50 ms and
  // the eighth at 400 ms.
  rig.state->recording_started_at_ms = rig.now;
  rig.tx->send(true);
  EXPECT_EQ(rig.tick(90), std::nullopt);
  ASSERT_TRUE(rig.monitor->metering());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.tick(90), std::nullopt) << i;  // up to 350 ms: never active
  EXPECT_EQ(rig.tick(90), true);                                            // 400 ms
  // Two thresholds keep the flag from flickering: once on, it survives 25 and goes off at 24; once
  // off, it stays off at 40 and returns at 41. An event is sent on a change, not on each tick.
  struct Step {
    uint32_t level;
    std::optional<bool> event;
  } steps[] = {{30, {}}, {35, {}}, {25, {}}, {24, false}, {35, {}}, {40, {}}, {41, true}, {30, {}}};
  for (auto& s : steps) EXPECT_EQ(rig.tick(s.level), s.event) << s.level;
  EXPECT_EQ(rig.state->audio_level.load(), 30u);

  // A new recording restarts the wait.
  rig.state->recording_started_at_ms = rig.now + 50;
  EXPECT_EQ(rig.tick(90), std::nullopt);  // not tracking any more: the flag is cleared silently
  EXPECT_EQ(rig.tick(90), std::nullopt);

  rig.tx->send(false);
  EXPECT_EQ(rig.tick(90), std::nullopt);
  EXPECT_FALSE(rig.monitor->metering());
  // The stop reports level 0 in the same tick, although 90 was stored just before.
  EXPECT_EQ(rig.events.front().second, 0);
}

TEST(LevelMeter, IdleMonitorReportsZeroEveryTick) {
  MonitorRig rig;
  for (int i = 0; i < 3; ++i) {
    // The stored 77 must not leak out while nothing is being recorded.
    rig.tick(77);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].first, "audio-level");
    EXPECT_EQ(rig.events[0].second, 0);
  }
}

TEST(LevelMeter, BetweenRecordingsTheLoopSleepsUntilAStart) {
  FileInputSpec silent_mic;
  MonitorRig rig(silent_mic);
  EXPECT_FALSE(rig.monitor->idle());  // the page has no 0 yet
  rig.tick(0);
  EXPECT_TRUE(rig.monitor->idle());
  EXPECT_FALSE(rig.monitor->wait_for_start(std::chrono::milliseconds(10)));

  rig.tx->send(true);
  // The message is already in the channel; the second is an upper limit, not a delay.
  ASSERT_TRUE(rig.monitor->wait_for_start(std::chrono::milliseconds(1000)));
  EXPECT_FALSE(rig.monitor->idle());
  rig.tick(50);  // the message kept by the wait opens the stream
  ASSERT_TRUE(rig.monitor->metering());
  EXPECT_FALSE(rig.monitor->idle());

  rig.tx->send(false);
  rig.tick(50);
  EXPECT_FALSE(rig.monitor->metering());
  EXPECT_EQ(rig.events.front().second, 0);
  // The tick that handled the stop also sent the 0, so no further tick is needed before the loop
  // may sleep.
  EXPECT_TRUE(rig.monitor->idle());
}

TEST(LevelMeter, MetersTheMicrophoneWhileRecording) {
  FileInputSpec mic;
  // A sine's rms is its peak divided by the square root of 2, so this peak gives 0.1, which is
  // level 66.
  mic.samples = test::sine(440, 5.0, 48000, 0.1f * std::sqrt(2.0f));  // rms 0.1
  MonitorRig rig(mic);
  rig.tx->send(true);
  // Calls the monitor directly, because the rig's own tick() would overwrite the level that the
  // microphone is meant to supply.
  rig.monitor->tick();
  ASSERT_TRUE(test::wait_until([&] { return rig.monitor->shared_level().load() != 0; }));
  EXPECT_NEAR(double(rig.monitor->shared_level().load()), 66.0, 1.0);
}

TEST(LevelMeter, StartFailsWithoutStateOrWhenAlreadyTaken) {
  MonitorRig rig;
  // The rig's monitor already holds the receiver of this state, so a second monitor on it must be
  // refused.
  auto again = LevelMonitor::create({rig.state, rig.host, nullptr, nullptr});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "level monitor receiver already taken");
  auto none = start_audio_level_monitor(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "AppState not available");
}

}  // namespace
}  // namespace murmex::audio
