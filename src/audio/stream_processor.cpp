#include "audio/stream_processor.h"

#include <samplerate.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/sample_convert.h"
#include "logging/log.h"

namespace murmex::audio {

namespace {
// Windowed-sinc interpolation; medium quality keeps speech intact at ~160x real time.
constexpr int kConverter = SRC_SINC_MEDIUM_QUALITY;
constexpr uint32_t kTargetRate = 16000;
constexpr uint32_t kDenoiseRate = 48000;

std::string src_text(int err) { return src_strerror(err) ? src_strerror(err) : "unknown error"; }
}  // namespace

// ---- StreamResampler ---------------------------------------------------------------

std::expected<StreamResampler, std::string> StreamResampler::create(uint32_t input_rate, uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0)
    return std::unexpected("StreamResampler::new failed: sample rate must be positive");
  double ratio = static_cast<double>(output_rate) / input_rate;
  if (src_is_valid_ratio(ratio) == 0) return std::unexpected("StreamResampler::new failed: unsupported ratio");
  int err = 0;
  SRC_STATE* st = src_new(kConverter, 1, &err);
  if (!st) return std::unexpected("StreamResampler::new failed: " + src_text(err));
  StreamResampler r;
  r.state_ = st;
  r.ratio_ = ratio;
  r.input_.reserve(kBlock * 2);
  r.scratch_.resize(static_cast<size_t>(std::ceil(kBlock * ratio)) + 64);
  return r;
}

StreamResampler::StreamResampler(StreamResampler&& o) noexcept { *this = std::move(o); }

StreamResampler& StreamResampler::operator=(StreamResampler&& o) noexcept {
  if (this != &o) {
    if (state_) src_delete(static_cast<SRC_STATE*>(state_));
    state_ = std::exchange(o.state_, nullptr);
    ratio_ = o.ratio_;
    input_ = std::move(o.input_);
    scratch_ = std::move(o.scratch_);
    blocks_ = o.blocks_;
  }
  return *this;
}

StreamResampler::~StreamResampler() {
  if (state_) src_delete(static_cast<SRC_STATE*>(state_));
}

bool StreamResampler::run(std::span<const float> in, bool end, std::vector<float>& out, std::string& error) {
  auto* st = static_cast<SRC_STATE*>(state_);
  size_t offset = 0;
  // With end of input set the converter keeps producing until its delay line is empty.
  for (int guard = 0; guard < 1024; ++guard) {
    SRC_DATA d{};
    d.data_in = in.data() + offset;
    d.input_frames = static_cast<long>(in.size() - offset);
    d.data_out = scratch_.data();
    d.output_frames = static_cast<long>(scratch_.size());
    d.end_of_input = end ? 1 : 0;
    d.src_ratio = ratio_;
    if (int err = src_process(st, &d); err != 0) {
      error = src_text(err);
      return false;
    }
    offset += static_cast<size_t>(d.input_frames_used);
    out.insert(out.end(), scratch_.begin(), scratch_.begin() + d.output_frames_gen);
    if (offset >= in.size() && (!end || d.output_frames_gen == 0)) return true;
  }
  return true;
}

std::vector<float> StreamResampler::push(std::span<const float> samples) {
  std::vector<float> out;
  input_.insert(input_.end(), samples.begin(), samples.end());
  size_t used = 0;
  while (input_.size() - used >= kBlock) {
    std::string error;
    if (!run(std::span(input_).subspan(used, kBlock), false, out, error))
      log::debug("stream_resampler_push_block_failed", {{"error", error}});
    used += kBlock;
    ++blocks_;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

std::vector<float> StreamResampler::flush() {
  std::vector<float> out;
  std::string error;
  if (!run(input_, true, out, error)) log::debug("stream_resampler_flush_partial_failed", {{"error", error}});
  input_.clear();
  src_reset(static_cast<SRC_STATE*>(state_));
  return out;
}

std::expected<std::vector<float>, std::string> resample(std::span<const float> samples, uint32_t input_rate,
                                                        uint32_t output_rate) {
  if (input_rate == output_rate) return std::vector<float>(samples.begin(), samples.end());
  log::debug("resampling_started", {{"from_hz", input_rate}, {"to_hz", output_rate}});
  if (input_rate == 0 || output_rate == 0) return std::unexpected("Failed to create resampler: zero sample rate");
  double ratio = static_cast<double>(output_rate) / input_rate;
  if (src_is_valid_ratio(ratio) == 0) return std::unexpected("Failed to create resampler: unsupported ratio");
  if (samples.empty()) return std::vector<float>{};
  int err = 0;
  SRC_STATE* st = src_new(kConverter, 1, &err);
  if (!st) return std::unexpected("Failed to create resampler: " + src_text(err));
  std::vector<float> out;
  out.reserve(static_cast<size_t>(samples.size() * ratio) + 16);
  std::vector<float> scratch(static_cast<size_t>(samples.size() * ratio) + 256);
  size_t offset = 0;
  for (;;) {
    SRC_DATA d{};
    d.data_in = samples.data() + offset;
    d.input_frames = static_cast<long>(samples.size() - offset);
    d.data_out = scratch.data();
    d.output_frames = static_cast<long>(scratch.size());
    d.end_of_input = 1;
    d.src_ratio = ratio;
    if ((err = src_process(st, &d)) != 0) {
      src_delete(st);
      return std::unexpected("Resampling failed: " + src_text(err));
    }
    offset += static_cast<size_t>(d.input_frames_used);
    out.insert(out.end(), scratch.begin(), scratch.begin() + d.output_frames_gen);
    if (d.output_frames_gen == 0 && offset >= samples.size()) break;
  }
  src_delete(st);
  log::debug("resampling_completed", {{"input_samples", samples.size()}, {"output_samples", out.size()}});
  return out;
}

std::expected<std::vector<float>, std::string> resample_to_16khz(std::span<const float> samples, uint32_t input_rate) {
  return resample(samples, input_rate, kTargetRate);
}

// ---- NoiseSuppressor -------------------------------------------------------------------

NoiseSuppressor::NoiseSuppressor() {
  auto* st = speex_preprocess_state_init(static_cast<int>(kFrame), static_cast<int>(kDenoiseRate));
  int on = 1;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  state_ = st;
}

NoiseSuppressor::~NoiseSuppressor() { speex_preprocess_state_destroy(static_cast<SpeexPreprocessState*>(state_)); }

void NoiseSuppressor::process(std::span<int16_t> frame) {
  speex_preprocess_run(static_cast<SpeexPreprocessState*>(state_), frame.data());
}

// ---- StreamAudioProcessor ---------------------------------------------------------------

StreamAudioProcessor::StreamAudioProcessor(std::string_view denoise_mode, bool vad_enabled,
                                           std::optional<std::filesystem::path> vad_model_path)
    : clock_([] { return std::chrono::steady_clock::now(); }), vad_enabled_(vad_enabled) {
  denoise_enabled_ = denoise_mode == "on";
  log::info("stream_audio_processor_created",
            {{"denoise_mode", denoise_mode}, {"denoise_enabled", denoise_enabled_}, {"vad_enabled", vad_enabled_}});
  if (vad_enabled_ && vad_model_path) {
    std::error_code ec;
    if (!std::filesystem::exists(*vad_model_path, ec))
      log::warn("silero_vad_model_not_found", {{"path", *vad_model_path}});
    else
      detector_ = create_silero_detector(*vad_model_path);
  }
  if (vad_enabled_ && !detector_) log::warn("vad_enabled_but_model_not_provided_or_load_failed");
  init_common(denoise_mode);
}

StreamAudioProcessor::StreamAudioProcessor(std::string_view denoise_mode, bool vad_enabled,
                                           std::unique_ptr<VoiceDetector> detector, Clock clock)
    : detector_(std::move(detector)), clock_(std::move(clock)), vad_enabled_(vad_enabled) {
  denoise_enabled_ = denoise_mode == "on";
  log::info("stream_audio_processor_created",
            {{"denoise_mode", denoise_mode}, {"denoise_enabled", denoise_enabled_}, {"vad_enabled", vad_enabled_}});
  if (!vad_enabled_) detector_.reset();
  if (vad_enabled_ && !detector_) log::warn("vad_enabled_but_model_not_provided_or_load_failed");
  init_common(denoise_mode);
}

void StreamAudioProcessor::init_common(std::string_view) {
  auto r = StreamResampler::create(kDenoiseRate, kTargetRate);
  if (r) {
    resampler_.emplace(std::move(*r));
    log::info("stream_resampler_16k_created");
  } else {
    log::warn("stream_resampler_16k_creation_failed_falling_back", {{"error", r.error()}});
  }
  dry_delay_.assign(NoiseSuppressor::kFrame, 0.0f);
}

StreamAudioProcessor::~StreamAudioProcessor() {
  log::info("stream_processor_session_stats",
            {{"total_chunks", total_chunks_},
             {"speech_chunks", speech_chunks_},
             {"silent_chunks_skipped", silent_chunks_skipped_},
             {"denoise_enabled", denoise_enabled_},
             {"vad_enabled", vad_enabled_},
             {"vad_available", detector_ != nullptr}});
}

ProcessedChunk StreamAudioProcessor::process_chunk(std::span<const float> samples, uint32_t sample_rate) {
  return process(samples, sample_rate, false, false);
}

ProcessedChunk StreamAudioProcessor::process_chunk_for_stop_flush(std::span<const float> samples,
                                                                  uint32_t sample_rate) {
  return process(samples, sample_rate, true, true);
}

ProcessedChunk StreamAudioProcessor::process(std::span<const float> samples, uint32_t sample_rate, bool force_keep,
                                             bool flush) {
  ++total_chunks_;
  if (samples.empty() && !flush) return {};

  std::optional<std::vector<float>> out16;
  if (denoise_enabled_) {
    auto at48 = denoise(samples, sample_rate, flush);
    if (!at48) return {};
    out16 = to_16k(std::move(*at48), kDenoiseRate, flush);
  } else {
    out16 = to_16k(std::vector<float>(samples.begin(), samples.end()), sample_rate, flush);
  }
  if (!out16) return {};

  bool keep = true;
  if (vad_enabled_ && detector_) {
    bool speech = detect_speech(*out16);
    auto now = clock_();
    keep = speech || force_keep || !last_kept_ ||
           std::chrono::duration_cast<std::chrono::seconds>(now - *last_kept_).count() > 3;
    if (keep) last_kept_ = now;
  } else {
    last_kept_ = clock_();
  }
  if (keep) {
    ++speech_chunks_;
  } else {
    ++silent_chunks_skipped_;
    log::debug("vad_silence_detected");
  }
  return ProcessedChunk{floats_to_i16(*out16), keep};
}

std::optional<std::vector<float>> StreamAudioProcessor::denoise(std::span<const float> samples, uint32_t sample_rate,
                                                                bool flush) {
  constexpr size_t F = NoiseSuppressor::kFrame;
  if (sample_rate != kDenoiseRate && !samples.empty()) {
    auto r = resample(samples, sample_rate, kDenoiseRate);
    if (!r) {
      // Audio at the wrong rate would play back at the wrong speed: lose this chunk instead.
      log::error("resample_to_48khz_failed", {{"error", r.error()}});
      return std::nullopt;
    }
    for (float v : *r) denoise_in_.push_back(v * 32768.0f);
  } else {
    for (float v : samples) denoise_in_.push_back(v * 32768.0f);
  }

  size_t real = denoise_in_.size();
  if (flush) {
    // Pad the last partial frame, then push one silent frame through so the
    // suppressor's one-frame delay gives up the final real samples.
    denoise_in_.resize((real + F - 1) / F * F + F, 0.0f);
  }
  const size_t n = denoise_in_.size() / F * F;

  std::vector<float> mixed;
  mixed.reserve(n);
  std::vector<int16_t> frame(F);
  constexpr float kInv = 1.0f / 32768.0f;
  for (size_t off = 0; off < n; off += F) {
    for (size_t i = 0; i < F; ++i) frame[i] = static_cast<int16_t>(std::clamp(std::lround(denoise_in_[off + i]), -32768L, 32767L));
    suppressor_.process(frame);
    // The suppressor's output belongs to the previous frame: mix it with that frame's dry signal.
    for (size_t i = 0; i < F; ++i) mixed.push_back((0.5f * dry_delay_[i] + 0.5f * frame[i]) * kInv);
    std::copy(denoise_in_.begin() + static_cast<std::ptrdiff_t>(off),
              denoise_in_.begin() + static_cast<std::ptrdiff_t>(off + F), dry_delay_.begin());
  }
  denoise_in_.erase(denoise_in_.begin(), denoise_in_.begin() + static_cast<std::ptrdiff_t>(n));

  if (flush) {
    // Output so far covers the delayed frame plus every real input sample.
    mixed.resize(std::min(mixed.size(), real + F));
  }
  size_t skip = std::min(denoise_skip_, mixed.size());
  mixed.erase(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(skip));
  denoise_skip_ -= skip;
  if (flush) {
    denoise_in_.clear();
    std::fill(dry_delay_.begin(), dry_delay_.end(), 0.0f);
    denoise_skip_ = NoiseSuppressor::kLatency;
  }
  return mixed;
}

std::optional<std::vector<float>> StreamAudioProcessor::to_16k(std::vector<float> samples, uint32_t sample_rate,
                                                               bool flush) {
  if (sample_rate == kTargetRate) return samples;
  if (sample_rate == kDenoiseRate && resampler_) {
    auto out = resampler_->push(samples);
    if (flush) {
      auto tail = resampler_->flush();
      out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
  }
  auto r = resample_to_16khz(samples, sample_rate);
  if (!r) {
    // Samples at another rate would corrupt the 16 kHz stream: drop the chunk.
    log::error("resample_to_16khz_fallback_failed", {{"error", r.error()}});
    return std::nullopt;
  }
  return std::move(*r);
}

bool StreamAudioProcessor::detect_speech(std::span<const float> samples16k) {
  constexpr size_t W = VoiceDetector::kWindow;
  vad_in_.insert(vad_in_.end(), samples16k.begin(), samples16k.end());
  bool speech = false;
  size_t off = 0;
  // Every whole window is fed, in order, so the detector sees one continuous
  // signal; the partial window waits for the next chunk.
  for (; off + W <= vad_in_.size(); off += W)
    if (detector_->accept(std::span(vad_in_).subspan(off, W))) speech = true;
  vad_in_.erase(vad_in_.begin(), vad_in_.begin() + static_cast<std::ptrdiff_t>(off));
  return speech;
}

}  // namespace murmex::audio
