/*
 * Drives AudioRecorder against a FileHost, whose inputs deliver prepared samples in place of a
 * sound card, and checks what reaches the callback. A typical test adds an input, starts the
 * recorder, waits until enough has arrived and stops it; the input's counters then tell how many
 * frames were delivered and how many streams were built. Some tests gather the samples as they
 * come, others send them through a recording capture that keeps the raw input and queues 16 kHz
 * chunks. Samples arrive while the test thread waits, so they are read under a lock or after the
 * stop.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/audio_fixtures.h"
#include "audio/recording_capture.h"
#include "audio/wav_writer.h"
#include "logging/log.h"

namespace murmex::audio {
namespace {

using namespace std::chrono_literals;

RecorderOptions options_for(std::shared_ptr<FileHost> host) {
  RecorderOptions o;
  o.host = std::move(host);
  o.init_timeout = 5s;  // a loaded CI machine may be slow to start a thread
  return o;
}

// Gathers what the recorder delivers. The callback holds a pointer to this object, so the object
// has to stay where it is while a recording uses it. Polling goes through size(), which takes the
// mutex; the samples themselves are read directly, which is correct once stop() has returned.
struct Collected {
  std::mutex mutex;
  std::vector<int16_t> samples;
  std::vector<std::pair<uint32_t, uint16_t>> formats;
  ChunkCallback callback() {
    return [this](std::span<const int16_t> s, uint32_t rate, uint16_t ch) {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), s.begin(), s.end());
      formats.emplace_back(rate, ch);
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

// Gives an empty string for a success, so a call that should have failed shows up as a plain
// mismatch with the expected message.
template <typename E>
std::string error_of(const E& r) {
  return r ? std::string() : r.error();
}

// Takes what is queued now and does not wait for more, so it belongs after the stop. With `sizes`
// it also notes each chunk's length, which the joined result no longer shows.
std::vector<int16_t> drain(ChunkQueue& q, std::vector<size_t>* sizes = nullptr) {
  std::vector<int16_t> all;
  while (auto c = q.try_recv()) {
    if (sizes) sizes->push_back(c->size());
    all.insert(all.end(), c->begin(), c->end());
  }
  return all;
}

TEST(AudioRecorder, ThreeSecondRecordingGivesWholeWavAndSixteenKilohertzChunks) {
  test::TempDir dir;
  auto host = std::make_shared<FileHost>();
  FileInputSpec spec;
  spec.name = "mic";
  spec.sample_rate = 48000;
  spec.channels = 2;
  spec.samples = test::interleave(test::sine(220, 3.0, 48000, 0.4f), 2);
  // The input runs ahead of real time, so the checks below count samples and do not measure
  // elapsed time.
  spec.speed = 4.0;
  auto mic = host->add_input(spec);
  AudioRecorder rec(options_for(host));

  auto capture = make_recording_capture(7, std::make_unique<StreamAudioProcessor>("off", false, std::nullopt));
  auto [sender, queue] = make_chunk_queue();
  auto started = rec.start_streaming("default", make_chunk_callback(capture, sender));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->first, 48000u);
  EXPECT_EQ(started->second, 2u);
  // Stopping earlier would cut the recording short, and the exact sample counts below would not
  // hold.
  ASSERT_TRUE(test::wait_until([&] { return mic->frames_delivered() == mic->total_frames(); }));
  ASSERT_TRUE(rec.stop());

  // Samples that have not filled a chunk stay pending in the capture. They are taken out after the
  // stop, when no further input can join them, and belong behind the queued chunks.
  auto tail = flush_pending_chunk_for_stop(*capture);
  ASSERT_TRUE(tail);
  std::vector<size_t> sizes;
  auto chunks = drain(*queue, &sizes);
  chunks.insert(chunks.end(), tail->begin(), tail->end());
  // 3 s at 16 kHz is 48000 samples; the margin of 3 leaves room for rounding in the rate
  // conversion.
  EXPECT_NEAR(double(chunks.size()), 48000.0, 3.0);
  // 3 s holds fifteen pieces of 200 ms, so more chunks than that would mean some were cut too
  // short. 200 ms is nominally 3200 samples at 16 kHz, and the floor of 3000 below leaves the
  // converter some slack.
  EXPECT_LE(sizes.size(), 15u);
  for (size_t n : sizes) EXPECT_GE(n, 3000u);  // every chunk but the tail covers at least 200 ms of input

  auto path = dir / recording_file_name(7, std::chrono::system_clock::now());
  auto saved = save_raw_audio_to_file(path, *capture->raw, capture->sample_rate, capture->channels);
  ASSERT_TRUE(saved);
  SF_INFO info{};
  auto wav = test::read_wav_floats(path, &info);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 2);
  // The file keeps the device's own format: 48000 frames of 2 channels for 3 s make 288000
  // samples, untouched by the conversion to 16 kHz.
  EXPECT_EQ(wav.size(), 48000u * 2 * 3);
  // Index 2 * 1000 is the first channel of frame 1000. One 16-bit step is about 0.00003, so the
  // tolerance covers the rounding but not a shifted frame.
  EXPECT_NEAR(wav[2 * 1000], spec.samples[2 * 1000], 1e-3);
}

TEST(AudioRecorder, DeviceSampleFormatsAreConvertedTo16Bit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each case pairs the input with the exact 16-bit result. Float input beyond full scale is
  // clamped, 1.5 to 32767 and -1.5 to -32767, and NaN becomes silence. Float 0.5 gives 16383.5,
  // which is cut to 16383, while the integer formats yield 16384. Only the unsigned format reaches
  // -32768, from its lowest value.
  struct Case {
    SampleFormat format;
    std::vector<float> in;
    std::vector<int16_t> out;
  } cases[] = {
      {SampleFormat::F32, {1.5f, -1.5f, nan, 0.5f}, {32767, -32767, 0, 16383}},
      {SampleFormat::U16, {-1.0f, 1.0f, 0.0f, 0.5f}, {-32768, 32767, 0, 16384}},
      {SampleFormat::I16, {-1.0f, 1.0f, 0.0f, 0.5f}, {-32767, 32767, 0, 16384}},
  };
  for (auto& c : cases) {
    auto host = std::make_shared<FileHost>();
    FileInputSpec spec;
    spec.format = c.format;
    spec.samples = c.in;
    spec.speed = 0;
    auto mic = host->add_input(spec);
    AudioRecorder rec(options_for(host));
    Collected got;
    ASSERT_TRUE(rec.start_streaming(std::nullopt, got.callback()));
    ASSERT_TRUE(test::wait_until([&] { return got.size() == c.in.size(); }));
    ASSERT_TRUE(rec.stop());
    EXPECT_EQ(got.samples, c.out) << sample_format_name(c.format);
  }
}

// Each case breaks the start at a different stage: finding a device, accepting its format, reading
// its configuration, building the stream. The caller must get the cause as text.
TEST(AudioRecorder, FailedStartsReportTheCauseAndLeaveTheRecorderUsable) {
  struct Case {
    const char* name;
    std::function<void(FileHost&)> setup;
    std::string error;
  } cases[] = {
      {"no device", [](FileHost&) {}, "No input device available"},
      {"unsupported format",
       [](FileHost& h) {
         FileInputSpec s;
         s.format = SampleFormat::I32;
         h.add_input(s);
       },
       "Unsupported sample format: I32"},
      {"unreadable config",
       [](FileHost& h) {
         FileInputSpec s;
         s.channels = 0;
         h.add_input(s);
       },
       "Failed to get input config: file input has no audio format"},
      {"build error", [](FileHost& h) { h.add_input(FileInputSpec{})->fail_next_build("device busy"); }, "device busy"},
  };
  for (auto& c : cases) {
    // A fresh host per case keeps one case's device or injected failure out of the next.
    auto host = std::make_shared<FileHost>();
    c.setup(*host);
    AudioRecorder rec(options_for(host));
    Collected got;
    auto r = rec.start_streaming("default", got.callback());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refused stop proves that the failed start did not leave the recorder armed.
    EXPECT_EQ(error_of(rec.stop()), "Not recording") << c.name;
  }
  // After a failed build the next start builds again.
  auto host = std::make_shared<FileHost>();
  host->add_input(FileInputSpec{})->fail_next_build("device busy");
  AudioRecorder rec(options_for(host));
  Collected got;
  EXPECT_FALSE(rec.start_streaming("default", got.callback()));
  EXPECT_TRUE(rec.start_streaming("default", got.callback()));
}

TEST(AudioRecorder, StartAndStopFollowTheArmedState) {
  auto host = std::make_shared<FileHost>();
  host->add_input(FileInputSpec{});
  AudioRecorder rec(options_for(host));
  Collected got;
  ASSERT_TRUE(rec.start_streaming("default", got.callback()));
  // The refused second start must not disturb the running recording, which the successful stop
  // below confirms.
  EXPECT_EQ(error_of(rec.start_streaming("default", got.callback())), "Already recording");
  EXPECT_TRUE(rec.stop());
  EXPECT_EQ(error_of(rec.stop()), "Not recording");
}

// Stopping keeps the built stream for the next start. The number of streams built on each input
// tells reuse from a rebuild, and the log tells which path was taken.
TEST(AudioRecorder, WarmStreamIsReusedUntilTheDefaultDeviceChanges) {
  log::ScopedCapture cap;
  auto host = std::make_shared<FileHost>();
  FileInputSpec a, b;
  a.name = "mic-a";
  b.name = "mic-b";
  // The differing rate lets the value returned by the start reveal which device was opened.
  b.sample_rate = 16000;
  auto mic_a = host->add_input(a);
  auto mic_b = host->add_input(b);
  AudioRecorder rec(options_for(host));
  Collected got;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rec.start_streaming("default", got.callback()));
    ASSERT_TRUE(rec.stop());
  }
  // Two recordings, one build: the second start took over the stream left by the first.
  EXPECT_EQ(mic_a->streams_built(), 1);
  EXPECT_TRUE(cap.contains("warm_stream_reused_fast_path"));

  // The change is made while nothing records; the next start has to notice it, drop the stream of
  // mic-a and build one on mic-b.
  host->set_default_input("mic-b");
  auto r = rec.start_streaming("default", got.callback());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 16000u);
  EXPECT_TRUE(cap.contains("warm_stream_device_change_teardown"));
  EXPECT_EQ(mic_b->streams_built(), 1);
  ASSERT_TRUE(rec.stop());

  // A fixed name resolves to itself; one that matches no device records from the default.
  EXPECT_EQ(rec.resolve_device_name("unplugged"), std::optional<std::string>("unplugged"));
  r = rec.start_streaming("unplugged", got.callback());
  ASSERT_TRUE(r);
  // The fallback lands on mic-b again, yet a second stream is built there: the stream kept for
  // "default" is not reused for a request under another name.
  EXPECT_EQ(mic_b->streams_built(), 2);
  ASSERT_TRUE(rec.stop());
  host->set_default_input(std::nullopt);
  EXPECT_EQ(rec.resolve_device_name("default"), std::nullopt);
}

TEST(AudioRecorder, StreamThatCannotPlayIsRebuiltOnceThenTheStartFails) {
  auto host = std::make_shared<FileHost>();
  auto mic = host->add_input(FileInputSpec{});
  AudioRecorder rec(options_for(host));
  Collected got;
  ASSERT_TRUE(rec.start_streaming("default", got.callback()));
  ASSERT_TRUE(rec.stop());

  // The failure stays in force until it is cleared below, so it hits both the kept stream and its
  // replacement. The start must then give up instead of rebuilding without end.
  mic->fail_play("device lost");
  auto r = rec.start_streaming("default", got.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start audio stream: device lost");
  EXPECT_EQ(mic->streams_built(), 2);  // the kept stream, then one rebuild
  EXPECT_EQ(error_of(rec.stop()), "Not recording");

  mic->fail_play(std::nullopt);
  EXPECT_TRUE(rec.start_streaming("default", got.callback()));
}

// Each recording is one gapless slice of the input, from its start up to its
// stop, and nothing after: the stream is paused between recordings.
TEST(AudioRecorder, StopHandsOverEveryCapturedSampleBeforeReturning) {
  auto host = std::make_shared<FileHost>();
  FileInputSpec spec;
  spec.channels = 2;
  // Noise does not repeat, so a short run of samples identifies one place in the input. A tone
  // would match at every period.
  spec.samples = test::interleave(test::noise(48000 * 5, 0.3f), 2);
  auto mic = host->add_input(spec);
  std::vector<int16_t> source;
  // Builds the expected 16-bit samples by rounding and clamping, so that recordings can be
  // compared exactly and not within a tolerance.
  for (float v : spec.samples) source.push_back(static_cast<int16_t>(std::clamp(std::lround(v * 32767.0f), -32768L, 32767L)));
  AudioRecorder rec(options_for(host));
  for (int round = 0; round < 2; ++round) {
    Collected got;
    // Read before and after the start, the two counts bracket the frame at which the recording may
    // begin.
    size_t first = mic->frames_delivered();
    ASSERT_TRUE(rec.start_streaming("default", got.callback()));
    size_t started = mic->frames_delivered();
    // 48000 / 4 is 12000 frames, or 250 ms of audio beyond the start.
    ASSERT_TRUE(test::wait_until([&] { return mic->frames_delivered() > started + 48000 / 4; }));
    size_t before_stop = mic->frames_delivered();
    ASSERT_TRUE(rec.stop());
    // Taken as soon as stop() returns. Any sample delivered later would make the size differ in
    // the check below.
    size_t at_stop = got.size();
    // The pause follows the stop's answer: wait until the input stands still.
    size_t paused_at = 0;
    ASSERT_TRUE(test::wait_until([&] {
      const size_t seen = mic->frames_delivered();
      std::this_thread::sleep_for(30ms);
      paused_at = mic->frames_delivered();
      return seen == paused_at;
    }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(mic->frames_delivered(), paused_at) << "paused between recordings, round " << round;
    EXPECT_EQ(got.size(), at_stop) << round;

    ASSERT_GT(at_stop, 0u);
    // Finds the recording in the input by its first 64 samples, which are 32 stereo frames.
    auto at = std::search(source.begin(), source.end(), got.samples.begin(), got.samples.begin() + 64);
    ASSERT_NE(at, source.end()) << round;
    size_t k = static_cast<size_t>(at - source.begin());
    // An even offset means the recording begins on a whole frame; an odd one would have swapped
    // the channels.
    EXPECT_EQ(k % 2, 0u);
    EXPECT_GE(k / 2, first) << round;
    EXPECT_LE(k / 2, started) << round;
    // Keeps the comparison below from reading past the end of the source.
    ASSERT_LE(k + at_stop, source.size());
    EXPECT_TRUE(std::equal(got.samples.begin(), got.samples.end(), source.begin() + static_cast<std::ptrdiff_t>(k)))
        << round;
    // The end of the slice, in frames, must reach at least what had been delivered before the stop
    // was asked for; a smaller value means captured audio was lost.
    EXPECT_GE(k / 2 + at_stop / 2, before_stop) << round;
  }
}

TEST(AudioRecorder, ThreeChannelInputReachesTheProcessorAsMono) {
  auto host = std::make_shared<FileHost>();
  FileInputSpec spec;
  spec.channels = 3;
  spec.samples = test::interleave(test::sine(300, 1.0, 48000), 3);
  spec.speed = 0;
  auto mic = host->add_input(spec);
  AudioRecorder rec(options_for(host));
  auto capture = make_recording_capture(1, std::make_unique<StreamAudioProcessor>("off", false, std::nullopt));
  auto [sender, queue] = make_chunk_queue();
  ASSERT_TRUE(rec.start_streaming("default", make_chunk_callback(capture, sender)));
  // The raw buffer keeps all three channels, 48000 * 3 = 144000 samples, and reaching that size
  // shows that the whole input has passed through the callback.
  ASSERT_TRUE(test::wait_until([&] { return capture->raw->lock()->size() == spec.samples.size(); }));
  ASSERT_TRUE(rec.stop());
  auto all = drain(*queue);
  auto tail = flush_pending_chunk_for_stop(*capture);
  if (tail) all.insert(all.end(), tail->begin(), tail->end());
  // 1 s of mono at 16 kHz is 16000 samples. Channels left interleaved would give about three times
  // as many.
  EXPECT_NEAR(double(all.size()), 16000.0, 3.0);
}

// Calls the chunk callback by hand, without a recorder, so that buffer sizes and the moment the
// queue fills up are exact.
TEST(ChunkCallback, LiveEventOnceAtFirstSamplesAndFullQueueKeepsRawInput) {
  auto events = test::EventCapture::install();
  log::ScopedCapture cap;
  auto capture = make_recording_capture(42, std::make_unique<StreamAudioProcessor>("off", false, std::nullopt));
  auto [sender, queue] = make_chunk_queue(1);
  auto cb = make_chunk_callback(capture, sender);

  cb({}, 16000, 1);  // an empty buffer is not the start of audio
  EXPECT_FALSE(capture->live.load());
  EXPECT_TRUE(events->named("recording-live").empty());

  std::vector<int16_t> buf(3200, 1000);  // exactly 200 ms at 16 kHz mono
  cb(buf, 16000, 1);
  cb(buf, 16000, 1);  // the queue of one is full now
  cb(std::span(buf).first(100), 16000, 1);
  auto live = events->named("recording-live");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].payload.dump(), R"({"task_id":42})");
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_TRUE(cap.contains("audio_chunk_enqueue_failed-streaming"));
  // 3200 + 3200 + 100: the chunk that found the queue full is missing from the queue but not from
  // the recording.
  EXPECT_EQ(capture->raw->lock()->size(), 6500u);
  // Just the last 100 samples are pending; the refused chunk is dropped and not put back for
  // another try.
  EXPECT_EQ(capture->pending->lock()->size(), 100u);
  EXPECT_EQ(capture->sample_rate.load(), 16000u);

  // Dropping every sender closes the queue for the session task.
  cb = nullptr;
  // The callback holds a sender of its own, so the queue closes after both that one and this one
  // are gone.
  sender = ChunkSender();
  EXPECT_TRUE(queue->closed());
  // The sink outlives the test unless it is removed, and later events would still go to this
  // test's capture.
  events::set_sink(nullptr);
}

// The host does have an input, so the empty list must not be read as a sign that no microphone
// exists.
TEST(AudioRecorder, DeviceListingIsSwitchedOff) {
  log::ScopedCapture cap;
  auto host = std::make_shared<FileHost>();
  host->add_input(FileInputSpec{});
  AudioRecorder rec(options_for(host));
  EXPECT_TRUE(rec.get_devices().empty());
  EXPECT_TRUE(cap.contains("audio_device_enumeration_disabled"));
}

}  // namespace
}  // namespace murmex::audio
