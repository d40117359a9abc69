/*
 * Converts device audio to 16 kHz 16-bit samples, with rate conversion and noise suppression done
 * by the Speex DSP library. Each chunk runs through process(): denoise() fills mixed_ at 48 kHz
 * when suppression is on, to_16k() fills out16_, detect_speech() helps to decide whether the chunk
 * is kept, and floats_to_i16() builds the result. Several stages hold back samples that do not
 * fill a frame, block or window, so a chunk's output can be shorter than its input, or empty. The
 * stop flush pushes the held audio out of the suppressor first and the resampler second, because
 * the suppressor's tail must still pass through the resampler.
 */
#include "audio/stream_processor.h"

#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "audio/sample_convert.h"
#include "logging/log.h"

namespace murmex::audio {

namespace {
// Windowed-sinc converter quality: the cheapest setting that keeps 0-7 kHz
// within 0.1 dB and aliasing below -60 dB at 48 -> 16 kHz (measured by
// bench/resampler_bench: 0.0004 dB, -112 dB, ~1,500x real time).
constexpr int kQuality = 6;
constexpr uint32_t kTargetRate = 16000;
constexpr uint32_t kDenoiseRate = 48000;
// Beyond this the converter's filter tables grow without bound.
constexpr uint32_t kMaxRatio = 256;

using Speex = SpeexResamplerState;

std::string speex_text(int err) {
  const char* t = speex_resampler_strerror(err);
  return t ? t : "unknown error";
}

// Null with the reason when the rate pair cannot be converted.
Speex* open_converter(uint32_t input_rate, uint32_t output_rate, std::string& error) {
  // Zero rates are refused here because convert() and expected_output() divide by the input rate;
  // two zeros would also pass the ratio test below.
  if (input_rate == 0 || output_rate == 0) {
    error = "sample rate must be positive";
    return nullptr;
  }
  // The products are taken in 64 bits, since a large 32-bit rate times 256 would wrap. For 16000
  // Hz output the highest accepted input rate is 4096000 Hz.
  if (uint64_t(input_rate) > uint64_t(output_rate) * kMaxRatio || uint64_t(output_rate) > uint64_t(input_rate) * kMaxRatio) {
    error = "unsupported ratio";
    return nullptr;
  }
  int err = RESAMPLER_ERR_SUCCESS;
  Speex* st = speex_resampler_init(1, input_rate, output_rate, kQuality, &err);
  if (!st) {
    error = speex_text(err);
    return nullptr;
  }
  // Start with the filter's centre on the first sample, so output lines up with input.
  speex_resampler_skip_zeros(st);
  return st;
}

// The output a stream of `consumed` input samples stands for.
uint64_t expected_output(uint64_t consumed, uint32_t input_rate, uint32_t output_rate) {
  // Integer division rounded up: 1000 samples from 48000 to 16000 Hz give (16000000 + 47999) /
  // 48000 = 334, where the exact value is 333.3.
  return (consumed * output_rate + input_rate - 1) / input_rate;
}

// Runs `in` through the converter, appending what it gives to `out`.
int convert(Speex* st, std::span<const float> in, uint32_t input_rate, uint32_t output_rate, std::vector<float>& out) {
  size_t pos = 0;
  while (pos < in.size()) {
    // Passes of at most 16384 samples keep both lengths within Speex's 32-bit counters. At 48 to
    // 16 kHz a full pass gets room for 5461 + 16 = 5477 output samples.
    auto in_len = static_cast<spx_uint32_t>(std::min<size_t>(in.size() - pos, 1u << 14));
    auto room = static_cast<spx_uint32_t>(uint64_t(in_len) * output_rate / input_rate + 16);
    size_t at = out.size();
    out.resize(at + room);
    // Speex overwrites in_len and room with the counts it really read and wrote. The second resize
    // therefore cuts the unused space, and pos moves on only by what was read, so unread input is
    // offered again.
    int err = speex_resampler_process_float(st, 0, in.data() + pos, &in_len, out.data() + at, &room);
    out.resize(at + room);
    if (err != RESAMPLER_ERR_SUCCESS) return err;
    if (in_len == 0 && room == 0) return RESAMPLER_ERR_BAD_STATE;  // no progress
    pos += in_len;
  }
  return RESAMPLER_ERR_SUCCESS;
}

// Pushes silence through until the filter has given the output of every
// input sample, then cuts what the silence itself produced. `produced` is the
// stream's output before `out` was appended from index `first`.
int drain(Speex* st, uint64_t consumed, uint64_t produced, size_t first, uint32_t input_rate, uint32_t output_rate,
          std::vector<float>& out) {
  static constexpr std::array<float, 256> kSilence{};
  const uint64_t want = expected_output(consumed, input_rate, output_rate);
  // Computed anew on every use, because convert() keeps growing `out`. Only samples from `first`
  // on belong to this stream; anything before that was already in the caller's vector.
  auto have = [&] { return produced + (out.size() - first); };
  for (int guard = 0; have() < want && guard < 4096; ++guard)
    if (int err = convert(st, kSilence, input_rate, output_rate, out); err != RESAMPLER_ERR_SUCCESS) return err;
  // Silence goes in 256 samples at a time, so the last round usually overshoots. With 334 wanted,
  // 290 present and a round adding 85, the total is 375 and the last 41 are cut.
  if (have() > want) out.resize(out.size() - static_cast<size_t>(have() - want));
  return RESAMPLER_ERR_SUCCESS;
}

}  // namespace

// ---- StreamResampler ---------------------------------------------------------------

std::expected<StreamResampler, std::string> StreamResampler::create(uint32_t input_rate, uint32_t output_rate) {
  std::string error;
  Speex* st = open_converter(input_rate, output_rate, error);
  if (!st) return std::unexpected("StreamResampler::new failed: " + error);
  StreamResampler r;
  r.state_ = st;
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  r.input_.reserve(kBlock);
  return r;
}

// state_ is already null from its member initializer, so the assignment finds no converter to
// destroy.
StreamResampler::StreamResampler(StreamResampler&& o) noexcept { *this = std::move(o); }

StreamResampler& StreamResampler::operator=(StreamResampler&& o) noexcept {
  if (this != &o) {
    if (state_) speex_resampler_destroy(static_cast<Speex*>(state_));
    // Clearing the source's pointer leaves one owner, so the converter is destroyed once. A
    // moved-from resampler has no converter and must not be pushed to or flushed.
    state_ = std::exchange(o.state_, nullptr);
    input_rate_ = o.input_rate_;
    output_rate_ = o.output_rate_;
    input_ = std::move(o.input_);
    consumed_ = o.consumed_;
    produced_ = o.produced_;
    blocks_ = o.blocks_;
  }
  return *this;
}

StreamResampler::~StreamResampler() {
  if (state_) speex_resampler_destroy(static_cast<Speex*>(state_));
}

std::vector<float> StreamResampler::push(std::span<const float> samples) {
  std::vector<float> out;
  push(samples, out);
  return out;
}

// Between calls input_ holds fewer than kBlock samples. With 480-sample chunks the first two calls
// only store (480, then 960); the third takes 64 samples to complete the block, runs it, and
// stores the other 416.
void StreamResampler::push(std::span<const float> samples, std::vector<float>& out) {
  auto* st = static_cast<Speex*>(state_);
  const size_t start = out.size();
  size_t used = 0;
  auto run_block = [&](std::span<const float> block) {
    if (int err = convert(st, block, input_rate_, output_rate_, out); err != RESAMPLER_ERR_SUCCESS)
      log::debug("stream_resampler_push_block_failed", {{"error", speex_text(err)}});
    // Counted even when the conversion failed, so that the length flush() aims for still follows
    // the input received.
    consumed_ += kBlock;
    ++blocks_;
  };
  if (!input_.empty()) {
    // Complete the waiting block first.
    used = std::min(kBlock - input_.size(), samples.size());
    input_.insert(input_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
    // Nothing was appended to `out` on this path, so produced_ needs no update.
    if (input_.size() < kBlock) return;
    run_block(input_);
    input_.clear();
  }
  // Whole blocks straight from the caller's samples, without copying them.
  for (; samples.size() - used >= kBlock; used += kBlock) run_block(samples.subspan(used, kBlock));
  input_.assign(samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end());
  produced_ += out.size() - start;
}

std::vector<float> StreamResampler::flush() {
  std::vector<float> out;
  flush(out);
  return out;
}

void StreamResampler::flush(std::vector<float>& out) {
  auto* st = static_cast<Speex*>(state_);
  const size_t start = out.size();
  if (!input_.empty()) {
    // The leftover goes in at its real length rather than padded to a block, so consumed_ stays
    // the true input count from which drain() derives the final length.
    if (int err = convert(st, input_, input_rate_, output_rate_, out); err != RESAMPLER_ERR_SUCCESS)
      log::debug("stream_resampler_flush_partial_failed", {{"error", speex_text(err)}});
    consumed_ += input_.size();
    input_.clear();
  }
  // produced_ still excludes what this call appended; drain() counts that part itself from
  // `start`. Adding it to produced_ beforehand would count it twice and cut real audio.
  if (int err = drain(st, consumed_, produced_, start, input_rate_, output_rate_, out); err != RESAMPLER_ERR_SUCCESS)
    log::debug("stream_resampler_flush_tail_failed", {{"error", speex_text(err)}});
  restart();
}

// Clearing the filter memory brings its start-up delay back, so the leading zeros must be skipped
// again, as in open_converter(). blocks_ is left alone and keeps counting across streams.
void StreamResampler::restart() {
  auto* st = static_cast<Speex*>(state_);
  speex_resampler_reset_mem(st);
  speex_resampler_skip_zeros(st);
  consumed_ = 0;
  produced_ = 0;
}

std::expected<std::vector<float>, std::string> resample(std::span<const float> samples, uint32_t input_rate,
                                                        uint32_t output_rate) {
  // Equal rates bypass the filter, so the samples come back unchanged.
  if (input_rate == output_rate) return std::vector<float>(samples.begin(), samples.end());
  log::debug("resampling_started", {{"from_hz", input_rate}, {"to_hz", output_rate}});
  std::string error;
  Speex* st = open_converter(input_rate, output_rate, error);
  if (!st) return std::unexpected("Failed to create resampler: " + error);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(expected_output(samples.size(), input_rate, output_rate)) + 32);
  int err = convert(st, samples, input_rate, output_rate, out);
  // `out` holds this one stream from index 0, hence the two zeros. 480 samples from 44100 to 48000
  // Hz end up as exactly 523.
  if (err == RESAMPLER_ERR_SUCCESS) err = drain(st, samples.size(), 0, 0, input_rate, output_rate, out);
  // Destroyed before the error is looked at, so both outcomes release the converter.
  speex_resampler_destroy(st);
  if (err != RESAMPLER_ERR_SUCCESS) return std::unexpected("Resampling failed: " + speex_text(err));
  log::debug("resampling_completed", {{"input_samples", samples.size()}, {"output_samples", out.size()}});
  return out;
}

std::expected<std::vector<float>, std::string> resample_to_16khz(std::span<const float> samples, uint32_t input_rate) {
  return resample(samples, input_rate, kTargetRate);
}

// ---- NoiseSuppressor -------------------------------------------------------------------

NoiseSuppressor::NoiseSuppressor() {
  // Speex fixes the frame length at creation, which is why every later process() call must pass
  // exactly kFrame samples.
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
  // Only the exact text "on" enables suppression; any other mode leaves it off.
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
  // Without a detector the gate is inactive: process() then keeps every chunk it manages to
  // convert.
  if (vad_enabled_ && !detector_) log::warn("vad_enabled_but_model_not_provided_or_load_failed");
  init_common(denoise_mode);
}

StreamAudioProcessor::StreamAudioProcessor(std::string_view denoise_mode, bool vad_enabled,
                                           std::unique_ptr<VoiceDetector> detector, Clock clock)
    : detector_(std::move(detector)), clock_(std::move(clock)), vad_enabled_(vad_enabled) {
  denoise_enabled_ = denoise_mode == "on";
  log::info("stream_audio_processor_created",
            {{"denoise_mode", denoise_mode}, {"denoise_enabled", denoise_enabled_}, {"vad_enabled", vad_enabled_}});
  // A detector handed in while the gate is off is released, so vad_available() reports false.
  if (!vad_enabled_) detector_.reset();
  if (vad_enabled_ && !detector_) log::warn("vad_enabled_but_model_not_provided_or_load_failed");
  init_common(denoise_mode);
}

void StreamAudioProcessor::init_common(std::string_view) {
  // Built even with suppression off, because a 48 kHz device uses it directly. If creation fails,
  // resampler_ stays empty and to_16k() converts each chunk on its own.
  auto r = StreamResampler::create(kDenoiseRate, kTargetRate);
  if (r) {
    resampler_.emplace(std::move(*r));
    log::info("stream_resampler_16k_created");
  } else {
    log::warn("stream_resampler_16k_creation_failed_falling_back", {{"error", r.error()}});
  }
  // The first frame is mixed with this buffer before anything has been stored in it, so it must
  // already hold a full frame of zeros.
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
  // An empty chunk counts in total_chunks_ but as neither kept nor skipped. The same holds for a
  // chunk lost to a conversion error below.
  if (samples.empty() && !flush) return {};

  if (denoise_enabled_) {
    // The order matters: to_16k() reads the mixed_ that denoise() has just filled, which is at 48
    // kHz whatever the device rate was.
    if (!denoise(samples, sample_rate, flush) || !to_16k(mixed_, kDenoiseRate, flush)) return {};
  } else if (!to_16k(samples, sample_rate, flush)) {
    return {};
  }

  bool keep = true;
  if (vad_enabled_ && detector_) {
    // The detector runs even when the chunk is kept anyway, so its signal has no gaps.
    bool speech = detect_speech(out16_);
    auto now = clock_();
    // A silent chunk is still kept if it is the first, if it is forced, or if the last kept one is
    // old enough. The age is cut to whole seconds, so "> 3" means at least 4 s: 3.9 s is skipped,
    // 4.0 s is kept. Keeping it restarts the wait, so long silence lets a chunk through about
    // every 4 s.
    keep = speech || force_keep || !last_kept_ ||
           std::chrono::duration_cast<std::chrono::seconds>(now - *last_kept_).count() > 3;
    if (keep) last_kept_ = now;
  } else {
    last_kept_ = clock_();
  }
  if (keep) {
    // Counts every kept chunk, including silent ones kept by the rules above.
    ++speech_chunks_;
  } else {
    ++silent_chunks_skipped_;
    log::debug("vad_silence_detected");
  }
  // The samples are returned even when keep is false; dropping them is up to the caller.
  return ProcessedChunk{floats_to_i16(out16_), keep};
}

// Works in whole 480-sample frames and carries the rest over. A first chunk of 1000 samples at 48
// kHz runs two frames, leaves 40 waiting, and yields 480 samples after the delay is skipped.
bool StreamAudioProcessor::denoise(std::span<const float> samples, uint32_t sample_rate, bool flush) {
  constexpr size_t F = NoiseSuppressor::kFrame;
  std::vector<float> converted;
  if (sample_rate != kDenoiseRate && !samples.empty()) {
    auto r = resample(samples, sample_rate, kDenoiseRate);
    if (!r) {
      // Audio at the wrong rate would play back at the wrong speed: lose this chunk instead.
      log::error("resample_to_48khz_failed", {{"error", r.error()}});
      return false;
    }
    // `samples` now points into `converted`, which is declared outside this block so that it
    // outlives the reads below.
    converted = std::move(*r);
    samples = converted;
  }
  const size_t held = denoise_in_.size();
  denoise_in_.resize(held + samples.size());
  std::transform(samples.begin(), samples.end(), denoise_in_.begin() + static_cast<std::ptrdiff_t>(held),
                 [](float v) { return v * 32768.0f; });

  // Real samples, including those held from earlier chunks; taken before padding so the flush can
  // tell audio from filler.
  const size_t real = denoise_in_.size();
  if (flush) {
    // Pad the last partial frame, then push one silent frame through so the
    // suppressor's one-frame delay gives up the final real samples.
    denoise_in_.resize((real + F - 1) / F * F + F, 0.0f);
  }
  // On a flush this covers the whole buffer: 500 real samples are padded to 960 and then extended
  // by one silent frame to 1440.
  const size_t n = denoise_in_.size() / F * F;

  mixed_.resize(n);
  frame_.resize(F);
  constexpr float kInv = 1.0f / 32768.0f;
  for (size_t off = 0; off < n; off += F) {
    const float* dry = denoise_in_.data() + off;
    // Only the suppressor's copy is rounded and clamped; the dry signal stays in float, so its
    // half of the mix keeps its full precision and peaks.
    for (size_t i = 0; i < F; ++i) frame_[i] = static_cast<int16_t>(std::clamp(std::lround(dry[i]), -32768L, 32767L));
    suppressor_.process(frame_);
    // The suppressor's output belongs to the previous frame: mix it with that frame's dry signal.
    float* mix = mixed_.data() + off;
    // Equal parts dry and suppressed. Using the current dry frame instead would add a copy shifted
    // by 480 samples, 10 ms at 48 kHz.
    for (size_t i = 0; i < F; ++i) mix[i] = (0.5f * dry_delay_[i] + 0.5f * frame_[i]) * kInv;
    std::copy(dry, dry + F, dry_delay_.begin());
  }
  denoise_in_.erase(denoise_in_.begin(), denoise_in_.begin() + static_cast<std::ptrdiff_t>(n));

  // Output so far covers the delayed frame plus every real input sample.
  if (flush) mixed_.resize(std::min(mixed_.size(), real + F));
  // If the stream starts and ends with one flush of 500 samples, mixed_ is first cut from 1440 to
  // 980, then loses the 480 of delay, leaving exactly 500. When no whole frame was ready, mixed_
  // is empty and the skip stays pending.
  size_t skip = std::min(denoise_skip_, mixed_.size());
  if (skip) mixed_.erase(mixed_.begin(), mixed_.begin() + static_cast<std::ptrdiff_t>(skip));
  denoise_skip_ -= skip;
  // Prepares for another recording. The suppressor itself is not recreated, but the frame it still
  // holds is the silent one pushed last, and the renewed skip discards it.
  if (flush) {
    denoise_in_.clear();
    std::fill(dry_delay_.begin(), dry_delay_.end(), 0.0f);
    denoise_skip_ = NoiseSuppressor::kLatency;
  }
  return true;
}

bool StreamAudioProcessor::to_16k(std::span<const float> samples, uint32_t sample_rate, bool flush) {
  out16_.clear();
  // Nothing is held back at this rate, so a flush needs no extra step.
  if (sample_rate == kTargetRate) {
    out16_.assign(samples.begin(), samples.end());
    return true;
  }
  // The streaming path keeps filter state across chunks but works in 1024-sample blocks, so out16_
  // can stay empty for a short chunk. The flush appends its tail after the pushed output, in the
  // same buffer.
  if (sample_rate == kDenoiseRate && resampler_) {
    resampler_->push(samples, out16_);
    if (flush) resampler_->flush(out16_);
    return true;
  }
  // Other rates, and 48 kHz without a resampler, are converted chunk by chunk with nothing carried
  // over.
  auto r = resample_to_16khz(samples, sample_rate);
  if (!r) {
    // Samples at another rate would corrupt the 16 kHz stream: drop the chunk.
    log::error("resample_to_16khz_fallback_failed", {{"error", r.error()}});
    return false;
  }
  out16_ = std::move(*r);
  return true;
}

bool StreamAudioProcessor::detect_speech(std::span<const float> samples16k) {
  constexpr size_t W = VoiceDetector::kWindow;
  vad_in_.insert(vad_in_.end(), samples16k.begin(), samples16k.end());
  // Every whole window goes to the detector in one call, in order, so it sees
  // one continuous signal; the partial window waits for the next chunk.
  const size_t whole = vad_in_.size() / W * W;
  // The detector is not called without a whole window, and the chunk then counts as no speech.
  // With 341-sample chunks the first only waits; the second makes 682, feeds 512 and leaves 170.
  bool speech = whole > 0 && detector_->accept(std::span(vad_in_).first(whole));
  vad_in_.erase(vad_in_.begin(), vad_in_.begin() + static_cast<std::ptrdiff_t>(whole));
  return speech;
}

}  // namespace murmex::audio
