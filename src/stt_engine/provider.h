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

// The `gpu_acceleration` setting: on selects coreml, off cpu.
constexpr InferenceProvider provider_for_gpu_setting(bool gpu_acceleration) {
  return gpu_acceleration ? InferenceProvider::CoreMl : InferenceProvider::Cpu;
}

}  // namespace murmex
