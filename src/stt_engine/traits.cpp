/*
 * Converts engine ids to and from text, turns 16-bit samples into floats and formats a
 * transcription result for logs. The lower-case names are accepted back by the parser, so an id
 * survives a round trip through text.
 */
#include "stt_engine/traits.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace murmex {

// The return after the switch is reached just for a value outside the enumerators.
std::string_view as_str(EngineType engine) {
  switch (engine) {
    case EngineType::Whisper: return "whisper";
    case EngineType::SenseVoice: return "sensevoice";
    case EngineType::Qwen3Asr: return "qwen3-asr";
    case EngineType::Cloud: return "cloud";
    case EngineType::Ane: return "ane";
  }
  return "whisper";
}

std::string_view debug_name(EngineType engine) {
  switch (engine) {
    case EngineType::Whisper: return "Whisper";
    case EngineType::SenseVoice: return "SenseVoice";
    case EngineType::Qwen3Asr: return "Qwen3Asr";
    case EngineType::Cloud: return "Cloud";
    case EngineType::Ane: return "Ane";
  }
  return "Whisper";
}

std::expected<EngineType, std::string> parse_engine_type(std::string_view text) {
  std::string lower;
  // The root locale keeps the result independent of the user's settings; under Turkish rules the
  // "I" in "WHISPER" would become a dotless letter and match no form.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  static constexpr std::pair<std::string_view, EngineType> kForms[] = {
      {"whisper", EngineType::Whisper},   {"sensevoice", EngineType::SenseVoice},
      {"qwen3-asr", EngineType::Qwen3Asr}, {"qwen3_asr", EngineType::Qwen3Asr},
      {"qwen3asr", EngineType::Qwen3Asr},  {"cloud", EngineType::Cloud},
      {"ane", EngineType::Ane},
  };
  for (const auto& [form, engine] : kForms) {
    if (lower == form) return engine;
  }
  // The message quotes the input as given, not its lower-cased copy.
  return std::unexpected("Unknown engine type: " + std::string(text));
}

std::ostream& operator<<(std::ostream& os, EngineType engine) { return os << as_str(engine); }

// Scaling by 1/32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0, so no clamping is
// needed.
std::vector<float> pcm_to_f32(std::span<const int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (int16_t s : samples) out.push_back(pcm_sample_to_f32(s));
  return out;
}

namespace {
std::string opt_ms(const std::optional<uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
}  // namespace

std::string TranscriptionResult::debug_for_log() const {
  return "TranscriptionResult { text_len: " + std::to_string(text.size()) +
         ", engine: " + std::string(debug_name(engine)) + ", total_ms: " + std::to_string(total_ms) +
         ", model_load_ms: " + opt_ms(model_load_ms) + ", preprocess_ms: " + opt_ms(preprocess_ms) +
         ", inference_ms: " + opt_ms(inference_ms) + " }";
}

// Default for consumers with nothing to give up; the co_return makes this a coroutine that
// completes without doing any work.
boost::asio::awaitable<void> RecordingConsumer::abort() { co_return; }

}  // namespace murmex
