/*
 * Holds a static table of five model rows and answers lookups over it by name, by language and by
 * accuracy. Every row handed out is a pointer, reference or span into that table, so callers own
 * nothing and results stay valid for the life of the program. A first start sends an empty or
 * "auto" language through the desktop's locale variables, and the resulting tag goes to the same
 * primary-subtag match as an explicit language. The size floor at the end is separate: it turns a
 * row's nominal file size into the smallest byte count a download may have.
 */
#include "stt_engine/models.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace murmex::models {

namespace {
using sv = std::string_view;

constexpr ModelFileDef kSenseVoiceFiles[] = {{"model.int8.onnx", 228}, {"tokens.txt", 1}};
// The parts add up to the size_mb of the row that uses them: 91 + 187 + 1 = 279. Change both
// together.
constexpr ModelFileDef kWhisperBaseFiles[] = {
    {"base-encoder.onnx", 91}, {"base-decoder.onnx", 187}, {"base-tokens.txt", 1}};
constexpr ModelFileDef kWhisperSmallFiles[] = {
    {"small-encoder.onnx", 391}, {"small-decoder.onnx", 533}, {"small-tokens.txt", 1}};
constexpr ModelFileDef kQwenFiles[] = {
    {"conv_frontend.onnx", 43},       {"encoder.int8.onnx", 174},
    {"decoder.int8.onnx", 520},       {"tokenizer/vocab.json", 3},
    {"tokenizer/tokenizer_config.json", 1}, {"tokenizer/merges.txt", 2}};

constexpr sv kSenseVoiceLanguages[] = {"zh", "yue", "en", "ja", "ko"};
constexpr sv kSenseVoiceRecommended[] = {"zh", "yue", "ja", "ko", "en"};
constexpr sv kWhisperLanguages[] = {
    "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de",
    "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw", "he", "hi", "hr", "ht",
    "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn", "ko", "la", "lb", "ln", "lo", "lt",
    "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn", "no", "oc", "pa", "pl",
    "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr", "su", "sv", "sw", "ta",
    "te", "tg", "th", "tl", "tk", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo", "yue", "zh"};
// Guards against a missing comma, which would silently join two neighbouring codes into one string
// and leave 99 entries.
static_assert(std::size(kWhisperLanguages) == 100);
constexpr sv kAneLanguages[] = {"en", "es", "fr", "de", "it", "pt", "ro", "nl", "da",
                                "sv", "fi", "hu", "et", "lv", "lt", "mt", "pl", "cs",
                                "sk", "sl", "hr", "bs", "ru", "uk", "bg", "el"};
static_assert(std::size(kAneLanguages) == 26);

// Order matters: default_for_language takes rows 0 and 1 by position, and ties in the accuracy
// ranking keep this order. The three numbers before the engine are size, speed score and accuracy
// score.
const std::array<SttModelDef, 5> kModels = {{
    {"sense-voice-small", "SenseVoice Small (229M)", kSenseVoiceFiles, kSenseVoiceRecommended,
     "SenseVoice Small for Chinese, Japanese, Korean, Cantonese, and English", kSenseVoiceLanguages, 229, 8, 9,
     EngineType::SenseVoice},
    {"whisper-base", "Whisper Base (279M)", kWhisperBaseFiles, {},
     "Whisper Base for all languages, fast and lightweight", kWhisperLanguages, 279, 9, 7, EngineType::Whisper},
    {"whisper-small", "Whisper Small (925M)", kWhisperSmallFiles, {},
     "Whisper Small for all languages, better accuracy than Base", kWhisperLanguages, 925, 7, 8,
     EngineType::Whisper},
    {"ane-parakeet", "Parakeet (Apple Neural Engine)", {}, kAneLanguages,
     "NVIDIA Parakeet TDT v3 on the Apple Neural Engine \u2014 25 European languages, fastest on Apple Silicon.",
     kAneLanguages, 500, 10, 9, EngineType::Ane},
    {"qwen3-asr-0.6b-int8", "Qwen3-ASR 0.6B INT8 (838M)", kQwenFiles, {},
     "Qwen3-ASR 0.6B INT8 for high-accuracy multilingual transcription", {}, 838, 6, 9, EngineType::Qwen3Asr},
}};
}  // namespace

std::span<const SttModelDef> all() { return kModels; }

const SttModelDef* find_by_name(std::string_view name) {
  for (const auto& row : kModels) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const SttModelDef& default_for_language(std::string_view language) {
  const SttModelDef& sense_voice = kModels[0];
  if (language == "auto") return sense_voice;
  // Without a hyphen find gives npos and the whole tag is kept. "zh-TW" becomes "zh" and matches;
  // "zh_TW" or "ZH" does not and ends at whisper-base.
  std::string_view primary = language.substr(0, language.find('-'));
  for (auto code : sense_voice.recommended_languages) {
    if (code == primary) return sense_voice;
  }
  return kModels[1];
}

std::string desktop_language() {
  std::string locale;
  // The first variable that is set and not empty wins, even if it is "C": LC_ALL=C with
  // LANG=de_DE.UTF-8 yields "en-US".
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) {
      locale = v;
      break;
    }
  }
  // Cuts the encoding and modifier before the comparison, so "C.UTF-8" counts as "C" and
  // "de_DE.UTF-8@euro" ends as "de-DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en-US";
  std::replace(locale.begin(), locale.end(), '_', '-');
  return locale;
}

const SttModelDef& first_start_model(std::string_view language) {
  // Empty is caught here because default_for_language("") would match no code and return
  // whisper-base.
  if (language.empty() || language == "auto") return default_for_language(desktop_language());
  return default_for_language(language);
}

std::vector<const SttModelDef*> recommend_by_language(std::string_view language) {
  if (language != "auto") return {&default_for_language(language)};
  std::vector<const SttModelDef*> rows;
  for (const auto& row : kModels) rows.push_back(&row);
  // Scores 9, 7, 8, 9, 9 give SenseVoice, Parakeet, Qwen3, Whisper Small, Whisper Base.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SttModelDef* a, const SttModelDef* b) { return a->accuracy_score > b->accuracy_score; });
  return rows;
}

uint64_t min_file_bytes(uint32_t size_mb) {
  if (size_mb <= 1) return 1;
  // Widened before multiplying, since 32 bits would overflow from 1024 MB on. The factor is 4/5 of
  // a MiB, rounded down: 2 MB gives 1677721 bytes.
  return static_cast<uint64_t>(size_mb) * 4194304ULL / 5ULL;
}

}  // namespace murmex::models
