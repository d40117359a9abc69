/*
 * Converts whole sample buffers, scaling 16-bit input so that -32768 becomes -1.0, and averages
 * the channels of each frame into one value.
 */
#include "audio/sample_convert.h"

namespace murmex::audio {

std::vector<int16_t> floats_to_i16(std::span<const float> samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = float_to_i16(samples[i]);
  return out;
}

std::vector<float> downmix_to_mono(std::span<const int16_t> samples, uint16_t channels) {
  constexpr float kScale = 1.0f / 32768.0f;
  std::vector<float> out;
  // Zero channels are treated as mono too, which keeps the divisor and the loop step below from
  // being zero.
  if (channels <= 1) {
    out.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] * kScale;
    return out;
  }
  out.reserve(samples.size() / channels + 1);
  if (channels == 2) {
    size_t i = 0;
    for (; i + 1 < samples.size(); i += 2) out.push_back((samples[i] * kScale + samples[i + 1] * kScale) * 0.5f);
    // A lone last sample counts as a frame with a silent second channel: 16384 gives 0.25.
    if (i < samples.size()) out.push_back(samples[i] * kScale * 0.5f);
    return out;
  }
  const float inv = 1.0f / channels;
  for (size_t i = 0; i < samples.size(); i += channels) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels && i + c < samples.size(); ++c) sum += samples[i + c] * kScale;
    out.push_back(sum * inv);
  }
  return out;
}

}  // namespace murmex::audio
