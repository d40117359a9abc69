#pragma once
// Turns each chunk of device audio (mono floats at the device rate) into
// 16 kHz mono 16-bit samples for the recognizers: optional noise suppression
// at 48 kHz, sinc resampling, and an optional voice-activity gate.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmex::audio {

// ---- Resampling ----------------------------------------------------------------

// Streaming sinc resampler fed in fixed blocks of 1024 input samples; the
// filter state carries over from block to block. Its output lines up with its
// input (the filter's delay is skipped) and a flushed stream gives exactly
// ceil(input * output_rate / input_rate) samples.
class StreamResampler {
 public:
  static constexpr size_t kBlock = 1024;

  // Error "StreamResampler::new failed: <reason>".
  static std::expected<StreamResampler, std::string> create(uint32_t input_rate, uint32_t output_rate);

  StreamResampler(StreamResampler&&) noexcept;
  StreamResampler& operator=(StreamResampler&&) noexcept;
  ~StreamResampler();

  // Output of every whole block now available (possibly empty).
  std::vector<float> push(std::span<const float> samples);
  // The same, appended to `out`.
  void push(std::span<const float> samples, std::vector<float>& out);
  // Output of the remaining input and of the filter's delay; the resampler is
  // ready for a new stream afterwards.
  std::vector<float> flush();
  void flush(std::vector<float>& out);

  size_t buffered() const { return input_.size(); }
  size_t blocks_processed() const { return blocks_; }

 private:
  StreamResampler() = default;
  void restart();

  void* state_ = nullptr;  // SpeexResamplerState
  uint32_t input_rate_ = 0;
  uint32_t output_rate_ = 0;
  std::vector<float> input_;
  uint64_t consumed_ = 0;  // input samples of this stream handed to the filter
  uint64_t produced_ = 0;  // output samples of this stream returned
  size_t blocks_ = 0;
};

// One-shot sinc resampling of a whole signal. Errors "Failed to create
// resampler: ..." and "Resampling failed: ...".
std::expected<std::vector<float>, std::string> resample(std::span<const float> samples, uint32_t input_rate,
                                                        uint32_t output_rate);
std::expected<std::vector<float>, std::string> resample_to_16khz(std::span<const float> samples, uint32_t input_rate);

// ---- Noise suppression ----------------------------------------------------------

// Speech noise suppressor on 480-sample frames at 48 kHz (16-bit scale).
// Its output lags its input by one frame.
class NoiseSuppressor {
 public:
  static constexpr size_t kFrame = 480;
  static constexpr size_t kLatency = kFrame;

  NoiseSuppressor();
  ~NoiseSuppressor();
  NoiseSuppressor(const NoiseSuppressor&) = delete;
  NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;

  // In place; `frame` holds exactly kFrame samples.
  void process(std::span<int16_t> frame);

 private:
  void* state_ = nullptr;  // SpeexPreprocessState
};

// ---- Voice activity ----------------------------------------------------------------

// A detector fed consecutive 16 kHz windows of kWindow samples.
class VoiceDetector {
 public:
  static constexpr size_t kWindow = 512;
  virtual ~VoiceDetector() = default;
  // Feeds one or more whole windows (a multiple of kWindow samples), in
  // order; true when any of them was judged speech.
  virtual bool accept(std::span<const float> windows) = 0;
};

// The silero detector of the speech library; null (with the reason logged)
// when it cannot be created.
std::unique_ptr<VoiceDetector> create_silero_detector(const std::filesystem::path& model);

// ---- Processor ---------------------------------------------------------------------

struct ProcessedChunk {
  std::vector<int16_t> samples;  // 16 kHz mono
  bool keep = false;
};

class StreamAudioProcessor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Never fails: whatever cannot be set up is left out and logged.
  StreamAudioProcessor(std::string_view denoise_mode, bool vad_enabled,
                       std::optional<std::filesystem::path> vad_model_path);
  // For tests: a ready detector (may be null) and a clock.
  StreamAudioProcessor(std::string_view denoise_mode, bool vad_enabled, std::unique_ptr<VoiceDetector> detector,
                       Clock clock);
  ~StreamAudioProcessor();
  StreamAudioProcessor(const StreamAudioProcessor&) = delete;
  StreamAudioProcessor& operator=(const StreamAudioProcessor&) = delete;

  // Chunks must come in recording order: filter and detector state carry over.
  ProcessedChunk process_chunk(std::span<const float> samples, uint32_t sample_rate);
  // The last call of a recording: always kept, and everything still held
  // inside (suppressor frame, resampler block) comes out with it. An empty
  // tail still flushes what is held.
  ProcessedChunk process_chunk_for_stop_flush(std::span<const float> samples, uint32_t sample_rate);

  uint32_t total_chunks() const { return total_chunks_; }
  uint32_t speech_chunks() const { return speech_chunks_; }
  uint32_t silent_chunks_skipped() const { return silent_chunks_skipped_; }
  bool denoise_enabled() const { return denoise_enabled_; }
  bool vad_available() const { return detector_ != nullptr; }
  const StreamResampler* resampler() const { return resampler_ ? &*resampler_ : nullptr; }

 private:
  void init_common(std::string_view denoise_mode);
  ProcessedChunk process(std::span<const float> samples, uint32_t sample_rate, bool force_keep, bool flush);
  // Into mixed_; false when the chunk is lost.
  bool denoise(std::span<const float> samples, uint32_t sample_rate, bool flush);
  // Into out16_; false when the chunk is lost.
  bool to_16k(std::span<const float> samples, uint32_t sample_rate, bool flush);
  bool detect_speech(std::span<const float> samples16k);

  std::unique_ptr<VoiceDetector> detector_;
  std::optional<StreamResampler> resampler_;
  NoiseSuppressor suppressor_;
  std::vector<float> denoise_in_;     // 48 kHz dry input waiting for a whole frame (16-bit scale)
  std::vector<float> dry_delay_;      // the previous frame's dry input, aligned with the suppressor's output
  size_t denoise_skip_ = NoiseSuppressor::kLatency;  // leading output that only holds the suppressor's delay
  std::vector<float> vad_in_;         // 16 kHz samples waiting for a whole detector window
  // Per-chunk work buffers, kept so a chunk allocates nothing but its result.
  std::vector<float> mixed_;          // denoised 48 kHz mono
  std::vector<float> out16_;          // 16 kHz mono
  std::vector<int16_t> frame_;        // one suppressor frame
  std::optional<std::chrono::steady_clock::time_point> last_kept_;
  Clock clock_;
  uint32_t total_chunks_ = 0;
  uint32_t speech_chunks_ = 0;
  uint32_t silent_chunks_skipped_ = 0;
  bool denoise_enabled_ = false;
  bool vad_enabled_ = false;
};

}  // namespace murmex::audio
