#pragma once
// The compiled-in catalogue of the five speech models.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "stt_engine/traits.h"

namespace murmex::models {

struct ModelFileDef {
  std::string_view file;  // relative to the model directory; may hold one "/"
  uint32_t size_mb;
};

struct SttModelDef {
  std::string_view name;
  std::string_view display_name;
  std::span<const ModelFileDef> files;
  std::span<const std::string_view> recommended_languages;
  std::string_view description;
  std::span<const std::string_view> languages;
  uint32_t size_mb;
  uint8_t speed_score;
  uint8_t accuracy_score;
  EngineType engine;
};

inline constexpr std::string_view kSenseVoiceModel = "sense-voice-small";
inline constexpr std::string_view kAneModel = "ane-parakeet";

// All rows in catalogue order.
std::span<const SttModelDef> all();
// Exact, case-sensitive match.
const SttModelDef* find_by_name(std::string_view name);
// sense-voice-small for "auto" and zh/yue/ja/ko/en primary subtags, else whisper-base.
const SttModelDef& default_for_language(std::string_view language);
// The model a first start downloads, the same one the onboarding picks:
// the default of the language, where "auto" (or none) stands for the
// desktop's own language as the web view reports it (see desktop_language).
const SttModelDef& first_start_model(std::string_view language);
// The desktop's language as a tag ("de-DE"), from LC_ALL, LC_CTYPE or LANG;
// "en-US" for the C and POSIX locales or none, as the web view says.
std::string desktop_language();
// "auto": every row by accuracy (stable); otherwise the language's default row.
std::vector<const SttModelDef*> recommend_by_language(std::string_view language);

// Smallest acceptable size of a catalogue file: 80 % of its nominal MiB, 1 byte for 0-1 MB.
uint64_t min_file_bytes(uint32_t size_mb);

}  // namespace murmex::models
