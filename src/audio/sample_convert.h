#pragma once
// Sample conversions between the device, the processor and the recognizers.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace murmex::audio {

// Device float to 16-bit: clamped to [-1, 1] first, so 1.5 gives 32767 and
// -1.5 gives -32767; NaN gives 0.
inline int16_t device_f32_to_i16(float v) {
  if (std::isnan(v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  return static_cast<int16_t>(v * 32767.0f);
}

inline int16_t device_u16_to_i16(uint16_t v) { return static_cast<int16_t>(static_cast<int32_t>(v) - 32768); }

// Processed float to 16-bit: scaled first, then saturated, so -1.5 gives -32768.
inline int16_t float_to_i16(float v) {
  if (std::isnan(v)) return 0;
  float s = v * 32767.0f;
  if (s > 32767.0f) s = 32767.0f;
  if (s < -32768.0f) s = -32768.0f;
  return static_cast<int16_t>(s);
}

std::vector<int16_t> floats_to_i16(std::span<const float> samples);

// Interleaved 16-bit input to mono floats (value / 32768): every frame is
// averaged over its channels; a trailing partial frame counts its missing
// samples as 0.
std::vector<float> downmix_to_mono(std::span<const int16_t> samples, uint16_t channels);

}  // namespace murmex::audio
