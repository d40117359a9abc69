#pragma once
// The types through which the dictation pipeline talks to speech recognizers:
// the consumer a recording feeds, batch requests and results, engine ids,
// context hints and interim results.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace murmex {

// ---- Engine ids --------------------------------------------------------------------

enum class EngineType : uint8_t { Whisper = 0, SenseVoice = 1, Qwen3Asr = 2, Cloud = 3, Ane = 4 };

// "whisper", "sensevoice", "qwen3-asr", "cloud", "ane" (also the display form).
std::string_view as_str(EngineType engine);
// The variant name: "Whisper", "SenseVoice", "Qwen3Asr", "Cloud", "Ane".
std::string_view debug_name(EngineType engine);
// Case-insensitive (full Unicode lower-casing), no trimming; also accepts
// "qwen3_asr" and "qwen3asr". Error: "Unknown engine type: " + input.
std::expected<EngineType, std::string> parse_engine_type(std::string_view text);
// Display form.
std::ostream& operator<<(std::ostream& os, EngineType engine);

// ---- Audio -------------------------------------------------------------------------

inline constexpr uint32_t kSttSampleRate = 16000;

// Signed 16-bit samples, 16 kHz mono, any length.
using AudioChunk = std::vector<int16_t>;

inline float pcm_sample_to_f32(int16_t s) { return static_cast<float>(s) / 32768.0f; }
std::vector<float> pcm_to_f32(std::span<const int16_t> samples);

// ---- Batch requests ----------------------------------------------------------------

struct TranscriptionRequest {
  std::vector<float> samples;  // 16 kHz mono in [-1, 1)
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> prompt;

  TranscriptionRequest() = default;
  explicit TranscriptionRequest(std::vector<float> s) : samples(std::move(s)) {}

  TranscriptionRequest with_language(std::string value) && {
    language = std::move(value);
    return std::move(*this);
  }
  TranscriptionRequest with_model(std::string value) && {
    model = std::move(value);
    return std::move(*this);
  }
  TranscriptionRequest with_prompt(std::string value) && {
    prompt = std::move(value);
    return std::move(*this);
  }
};

struct TranscriptionResult {
  std::string text;
  EngineType engine = EngineType::Whisper;
  uint64_t total_ms = 0;
  std::optional<uint64_t> model_load_ms;
  std::optional<uint64_t> preprocess_ms;
  std::optional<uint64_t> inference_ms;

  // Field-by-field form for logs; the recognized text appears only as its
  // length in bytes, since dictated text never goes into the log.
  std::string debug_for_log() const;
};

// ---- Streaming -----------------------------------------------------------------------

struct PartialResult {
  std::string text;
  bool is_definite = false;
  bool is_final = false;
};

// Shared; may be called from any thread, concurrently.
using PartialCallback = std::shared_ptr<std::function<void(PartialResult)>>;

// Context hints of one recording; each absent rather than empty.
struct SttContext {
  std::optional<std::string> context_text;
  std::optional<std::string> domain;
  std::optional<std::string> subdomain;
  std::optional<std::string> terminology;
};

// What a recording feeds: chunks in order, then exactly one of finish or
// abort. Operations are awaited one at a time but may resume on any runtime
// thread.
class RecordingConsumer {
 public:
  virtual ~RecordingConsumer() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_chunk(AudioChunk chunk) = 0;
  // The final text (possibly empty) or an error text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> finish() = 0;
  virtual void set_partial_callback(PartialCallback callback) = 0;
  // Gives the recording up without a result.
  virtual boost::asio::awaitable<void> abort();
};

}  // namespace murmex
