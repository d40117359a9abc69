/*
 * Joins the buffered chunks at finish, turns them into float samples and picks the engine from the
 * model name. For an Ane model with SenseVoice downloaded, SenseVoice may run before the main
 * engine on a short clip or after it on an empty result. Both tries go through one helper that
 * reports errors, empty text and text in the wrong script alike as "no text", so a failed try does
 * not fail the recording.
 */
#include "stt_engine/buffering_engine.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "logging/log.h"
#include "stt_engine/models.h"
#include "stt_engine/sherpa_onnx/engine.h"
#include "stt_engine/unified_manager.h"

namespace murmex {

namespace {
constexpr size_t kMinSamples = 5600;         // 0.35 s
// 12800 samples at 16 kHz; a clip of exactly that length goes to the main engine first.
constexpr double kShortClipSecs = 0.8;
constexpr double kMinDurationSecs = 0.35;

// Decodes UTF-8 and hands each code point to f until f returns false. U8_NEXT moves i forward and
// gives a negative c for malformed bytes, which are skipped.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && !f(c)) return;
  }
}

// The number types add what the alphabetic property leaves out, such as 7 or ½.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
}  // namespace

// Stops at the first letter or digit: " ...?" counts as empty, "ok." does not.
bool is_effectively_empty(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](UChar32 c) {
    found = is_alphanumeric(c);
    return !found;
  });
  return !found;
}

bool fallback_language_ok(std::string_view text, std::string_view language) {
  // OR with 0x20 lowers an ASCII letter ('E' 0x45 becomes 0x65), so "EN" and "en-US" both count as
  // English; an empty or one-letter setting does not.
  bool english = language.size() >= 2 && (language[0] | 0x20) == 'e' && (language[1] | 0x20) == 'n';
  if (!english) return true;
  bool cjk = false;
  for_each_code_point(text, [&](UChar32 c) {
    // One hit is enough to reject the text: U+3042 falls in 0x3040 to 0x30FF, while U+00E9 is in
    // none of the ranges.
    cjk = (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
          (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
    return !cjk;
  });
  return !cjk;
}

std::optional<std::string> build_batch_prompt(const std::optional<std::string>& initial_prompt,
                                              const SttContext& context) {
  std::string prompt;
  // Skipped parts leave no stray blank: "notes", none, "" and "API" give "notes API".
  for (const auto* part : {&initial_prompt, &context.domain, &context.subdomain, &context.terminology}) {
    if (!*part || (*part)->empty()) continue;
    if (!prompt.empty()) prompt += ' ';
    prompt += **part;
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

BufferingConsumer::BufferingConsumer(std::string model, std::string language,
                                     std::optional<std::string> initial_prompt, SttContext context,
                                     std::shared_ptr<UnifiedEngineManager> manager)
    : model_(std::move(model)),
      language_(std::move(language)),
      initial_prompt_(std::move(initial_prompt)),
      context_(std::move(context)),
      manager_(std::move(manager)) {}

boost::asio::awaitable<std::expected<void, std::string>> BufferingConsumer::send_chunk(AudioChunk chunk) {
  {
    std::lock_guard lock(chunks_mutex_);
    chunks_.push_back(std::move(chunk));
  }
  co_return std::expected<void, std::string>{};
}

void BufferingConsumer::set_partial_callback(PartialCallback callback) { callback.reset(); }

// Takes the samples by value because the request consumes them; a caller that still needs its own
// passes a copy.
boost::asio::awaitable<std::optional<std::string>> BufferingConsumer::sensevoice_usable_text(
    std::vector<float> samples) {
  auto request = TranscriptionRequest(std::move(samples))
                     .with_model(std::string(models::kSenseVoiceModel))
                     .with_language(language_);
  auto result = co_await manager_->transcribe(EngineType::SenseVoice, std::move(request));
  if (!result) {
    log::warn("sensevoice_transcribe_failed", {{"error", result.error()}});
    co_return std::nullopt;
  }
  if (is_effectively_empty(result->text)) co_return std::nullopt;
  if (!fallback_language_ok(result->text, language_)) {
    // The rejected text is dictation: log its size only.
    log::info("sensevoice_rejected-wrong_language", {{"rejected_len", result->text.size()}});
    co_return std::nullopt;
  }
  co_return std::move(result->text);
}

boost::asio::awaitable<std::expected<std::string, std::string>> BufferingConsumer::finish() {
  std::vector<AudioChunk> taken;
  {
    std::lock_guard lock(chunks_mutex_);
    // Swapping keeps the lock short and leaves the buffer empty, so a second finish would return
    // empty text.
    taken.swap(chunks_);
  }
  std::vector<int16_t> pcm;
  size_t total = 0;
  for (const auto& c : taken) total += c.size();
  pcm.reserve(total);
  for (const auto& c : taken) pcm.insert(pcm.end(), c.begin(), c.end());
  taken.clear();

  if (pcm.empty()) {
    log::warn("no_audio_chunks_buffered", {{"model", model_}, {"language", language_}});
    co_return std::string();
  }
  double duration = static_cast<double>(pcm.size()) / 16000.0;
  // Too short is a success with empty text, not an error.
  if (duration < kMinDurationSecs) {
    log::info("recording_too_short-skipping", {{"duration_secs", duration}});
    co_return std::string();
  }
  static_assert(kMinSamples == 5600);
  std::vector<float> samples = pcm_to_f32(pcm);
  pcm.clear();
  // clear alone keeps the capacity; this asks for the 16-bit copy to be freed before recognition
  // starts.
  pcm.shrink_to_fit();

  // A model name the manager does not know is run as Whisper.
  EngineType engine_type = manager_->get_engine_by_model_name(model_).value_or(EngineType::Whisper);
  bool sensevoice_available = engine_type == EngineType::Ane &&
                              manager_->is_model_downloaded(EngineType::SenseVoice, models::kSenseVoiceModel);

  if (sensevoice_available && duration < kShortClipSecs) {
    log::info("short_clip_routed_to_sensevoice", {{"duration_secs", duration}});
    // Passes a copy, since the main engine still needs the samples if this yields nothing.
    if (auto text = co_await sensevoice_usable_text(samples)) co_return std::move(*text);
    log::info("short_clip_sensevoice_unusable-falling_through_to_parakeet");
  }
  // Must be taken before the samples move into the request below, and only when SenseVoice could
  // use it, as it doubles the audio held.
  std::optional<std::vector<float>> fallback_copy;
  if (sensevoice_available) fallback_copy = samples;

  size_t sample_count = samples.size();
  auto request = TranscriptionRequest(std::move(samples)).with_model(model_).with_language(language_);
  if (auto prompt = build_batch_prompt(initial_prompt_, context_))
    request = std::move(request).with_prompt(std::move(*prompt));

  auto result = co_await manager_->transcribe(engine_type, std::move(request));
  // An error from the main engine ends here; the second chance below is only for a successful but
  // empty result.
  if (!result) co_return std::unexpected(result.error());

  if (fallback_copy && is_effectively_empty(result->text)) {
    log::info("parakeet_empty-falling_back_to_sensevoice",
              {{"parakeet_text", result->text}, {"samples", sample_count}});
    if (auto text = co_await sensevoice_usable_text(std::move(*fallback_copy))) {
      log::info("sensevoice_fallback_recovered", {{"fallback_text_len", text->size()}});
      co_return std::move(*text);
    }
  }
  // Also reached when the fallback found nothing, so the main engine's text is returned even if it
  // is only punctuation.
  co_return std::move(result->text);
}

}  // namespace murmex
