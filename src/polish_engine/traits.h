#pragma once
// The one interface every polish engine, local or cloud, is driven through:
// the engine id, the request with its prompt context, the result with its
// timings and the streamed preview step.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace murmex {

enum class PolishEngineType : uint8_t { Qwen = 0, Lfm = 1, Gemma = 2, Glm = 3, Cloud = 4 };
// The variant name ("Qwen", "Lfm", "Gemma", "Glm", "Cloud"); logs and errors use it.
std::string_view debug_name(PolishEngineType type);

// The prompt side of a request.
struct SystemContext {
  std::string system_prompt;
  std::optional<std::string> window_context;
  std::optional<std::string> vocabulary;

  // The heading and the trimmed vocabulary; nothing when it trims to nothing.
  std::optional<std::string> vocabulary_section() const;
  // The window context between its opening and usage rules; nothing when it
  // is absent or empty (not trimmed: a lone space makes a section).
  std::optional<std::string> reference_context_section() const;
};

// How long the polished text of `input` may be, whatever the engine: about
// as long as the dictated text (four times its bytes leaves room for markup
// and another script). Longer is no polish: it is neither typed nor stored.
std::size_t max_polish_answer_bytes(std::string_view input);
// A reply's whole text: the answer after any reasoning a model writes first
// within its token budget.
std::size_t max_polish_reply_bytes(std::string_view input);
// The body that carries such a reply unstreamed, every byte JSON-escaped.
std::size_t max_polish_body_bytes(std::string_view input);

// Appends "\n\n" + section for each present section, in order.
void append_prompt_sections(std::string& prompt, std::span<const std::optional<std::string>> sections);

// One step of a streamed answer. `text` is everything so far; the closing
// update has is_final set, an empty delta and the whole answer.
struct PolishPreviewUpdate {
  std::string text;
  std::string delta;
  bool is_final = false;
};

// Shared between the caller and the engine; may be called from any thread.
using PolishPreviewCallback = std::shared_ptr<const std::function<void(PolishPreviewUpdate)>>;

inline PolishPreviewCallback make_preview_callback(std::function<void(PolishPreviewUpdate)> f) {
  return std::make_shared<const std::function<void(PolishPreviewUpdate)>>(std::move(f));
}

struct PolishRequest {
  std::string text;
  SystemContext context;
  // The local model's file name in the models folder; absent for cloud.
  std::optional<std::string> model;
  // The local engines' HTTP time limit; absent means the client's fallback.
  std::optional<std::chrono::milliseconds> timeout;
  // Present: the answer is streamed to it.
  PolishPreviewCallback preview_callback;

  PolishRequest(std::string text_, std::string system_prompt) : text(std::move(text_)) {
    context.system_prompt = std::move(system_prompt);
  }

  PolishRequest with_model(std::string file_name) && {
    model = std::move(file_name);
    return std::move(*this);
  }
  PolishRequest with_window_context(std::string_view window_text) && {
    context.window_context = std::string(window_text);
    return std::move(*this);
  }
  PolishRequest with_vocabulary(std::string_view vocabulary_text) && {
    context.vocabulary = std::string(vocabulary_text);
    return std::move(*this);
  }
  PolishRequest with_preview_callback(PolishPreviewCallback callback) && {
    preview_callback = std::move(callback);
    return std::move(*this);
  }
};

// Times the model server reported, in milliseconds; all absent without a report.
struct PolishRuntimeTimings {
  std::optional<uint64_t> model_load_ms;
  std::optional<uint64_t> context_create_ms;
  std::optional<uint64_t> prefill_ms;
  std::optional<uint64_t> inference_ms;
  bool operator==(const PolishRuntimeTimings&) const = default;

  // Each field from the first of its keys present in the object (null: all absent).
  static PolishRuntimeTimings from_value(const nlohmann::json* value);
  // Field by field: "timings" first, else "murmex_timings".
  static PolishRuntimeTimings from_response_parts(const nlohmann::json* timings, const nlohmann::json* murmex_timings);
  // Fills the fields still absent from `other` (the first report wins).
  void merge_missing(const PolishRuntimeTimings& other);
};

struct PolishResult {
  std::string text;  // may be empty: the caller treats that as a failure
  PolishEngineType engine_type = PolishEngineType::Cloud;
  uint64_t duration_ms = 0;  // the engine's own wall time
  PolishRuntimeTimings timings;
  std::optional<uint64_t> time_to_first_token_ms;  // streamed answers only
  std::optional<uint64_t> generation_ms;           // reading a streamed answer to its end
};

// Engines are shared between threads; the local ones hold no state.
class PolishEngine {
 public:
  virtual ~PolishEngine() = default;
  virtual PolishEngineType engine_type() const = 0;
  // The polished text, or a human-readable sentence saying why not.
  virtual boost::asio::awaitable<std::expected<PolishResult, std::string>> polish(PolishRequest request) = 0;
};

}  // namespace murmex
