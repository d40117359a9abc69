#pragma once
#include <cstdint>
#include <string_view>

namespace murmex {

// Execution provider named to sherpa-onnx. The bundled ONNX Runtime offers
// only its CPU provider and falls back to it for the others, so the choice
// decides which engine is cached, not where inference runs.
enum class InferenceProvider : uint8_t { Cpu, CoreMl, Cuda };

constexpr std::string_view as_str(InferenceProvider p) {
  switch (p) {
    case InferenceProvider::Cpu: return "cpu";
    case InferenceProvider::CoreMl: return "coreml";
    case InferenceProvider::Cuda: return "cuda";
  }
  return "cpu";
}

// The `gpu_acceleration` setting: on selects coreml on Apple hardware; this
// build's runtime has no GPU provider, so it selects cpu either way.
constexpr InferenceProvider provider_for_gpu_setting(bool gpu_acceleration) {
#if defined(__APPLE__)
  return gpu_acceleration ? InferenceProvider::CoreMl : InferenceProvider::Cpu;
#else
  (void)gpu_acceleration;
  return InferenceProvider::Cpu;
#endif
}

// The provider name handed to the library: never an Apple-only one off Apple
// (the library would print a warning and fall back at every load).
constexpr std::string_view library_provider_name(InferenceProvider p) {
#if !defined(__APPLE__)
  if (p == InferenceProvider::CoreMl) return "cpu";
#endif
  return as_str(p);
}

}  // namespace murmex
