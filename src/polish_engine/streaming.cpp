/*
 * Turns streamed response bytes into one answer. feed joins chunks in buffer_ and passes complete
 * lines to the parser, which appends the first choice's text, records the delay to the first
 * piece, fills timing gaps and reports progress; finish handles an unterminated last line and
 * sends the closing update. Bad UTF-8, bad JSON and unexpected shapes come back as error values.
 * The clock starts at construction, so time spent before the first feed counts.
 */
#include "polish_engine/streaming.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "utils/unicode.h"

namespace murmex {

namespace {

using Json = nlohmann::json;

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The content of {"content": string or null}; anything else is no content.
std::string content_of(const Json& chunk_choice, const char* member) {
  auto m = chunk_choice.find(member);
  if (m == chunk_choice.end() || !m->is_object()) return {};
  auto c = m->find("content");
  if (c == m->end() || !c->is_string()) return {};
  return c->get<std::string>();
}

// The pointer refers into object and is valid only while that object lives unchanged.
const Json* member_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> chat_body_shape_error(const Json& chunk) {
  if (!chunk.is_object()) return "expected an object";
  auto choices = chunk.find("choices");
  // A body without choices passes, so a chunk that carries other data does not end the stream.
  if (choices == chunk.end() || choices->is_null()) return std::nullopt;
  if (!choices->is_array()) return "choices: expected an array";
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return "choices: expected objects";
    for (const char* member : {"delta", "message"}) {
      auto m = choice.find(member);
      if (m == choice.end() || m->is_null()) continue;
      if (!m->is_object()) return std::string(member) + ": expected an object";
      auto c = m->find("content");
      if (c != m->end() && !c->is_null() && !c->is_string())
        return std::string(member) + ".content: expected a string or null";
    }
  }
  return std::nullopt;
}

// The first key present decides, even with an unusable value: for keys prefill_ms, prompt_ms, the
// object {"prefill_ms": null, "prompt_ms": 12} gives nothing, not 12.
std::optional<uint64_t> timing_ms(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and
    // those above the int64 range would turn negative in the next branch.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
      int64_t v = it->get<int64_t>();
      return v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
    }
    if (it->is_number_float()) {
      double v = it->get<double>();
      // 2^64 is about 1.845e19, so the bound keeps the cast to uint64_t defined; 12.6 becomes 13
      // and -0.4 is refused before rounding.
      if (!std::isfinite(v) || v < 0 || v >= 1.8e19) return std::nullopt;
      return static_cast<uint64_t>(std::round(v));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

PolishRuntimeTimings PolishRuntimeTimings::from_value(const Json* value) {
  PolishRuntimeTimings t;
  if (!value) return t;
  t.model_load_ms = timing_ms(*value, {"model_load_ms", "model_load", "load_ms"});
  t.context_create_ms = timing_ms(*value, {"context_create_ms", "context_ms", "context_load_ms"});
  t.prefill_ms = timing_ms(*value, {"prefill_ms", "prompt_ms", "prompt_eval_ms"});
  t.inference_ms = timing_ms(*value, {"inference_ms", "predicted_ms", "generation_ms", "decode_ms"});
  return t;
}

PolishRuntimeTimings PolishRuntimeTimings::from_response_parts(const Json* timings, const Json* murmex_timings) {
  PolishRuntimeTimings t = from_value(timings);
  // timings takes precedence; the second object fills just the fields it left empty.
  t.merge_missing(from_value(murmex_timings));
  return t;
}

void PolishRuntimeTimings::merge_missing(const PolishRuntimeTimings& other) {
  if (!model_load_ms) model_load_ms = other.model_load_ms;
  if (!context_create_ms) context_create_ms = other.context_create_ms;
  if (!prefill_ms) prefill_ms = other.prefill_ms;
  if (!inference_ms) inference_ms = other.inference_ms;
}

OpenAiStreamReader::OpenAiStreamReader(std::string engine_tag, PolishPreviewCallback preview)
    : engine_tag_(std::move(engine_tag)), preview_(std::move(preview)), start_(std::chrono::steady_clock::now()) {}

std::expected<void, std::string> OpenAiStreamReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  size_t begin = 0;
  for (size_t nl; (nl = buffer_.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    // UTF-8 is checked on whole lines, so a character split between two chunks is joined before
    // the check; a newline byte cannot occur inside one.
    if (auto r = consume_stream_line(std::string_view(buffer_).substr(begin, nl + 1 - begin)); !r) {
      buffer_.erase(0, nl + 1);
      return r;
    }
  }
  // The unfinished tail waits for the next chunk. Erasing once after the loop avoids shifting the
  // buffer line by line.
  buffer_.erase(0, begin);
  return {};
}

std::expected<StreamedAnswer, std::string> OpenAiStreamReader::finish() {
  if (!buffer_.empty()) {
    std::string last = std::move(buffer_);
    buffer_.clear();
    if (auto r = consume_stream_line(last); !r) return std::unexpected(r.error());
  }
  // Sent even when no text arrived, so the preview learns that the stream ended.
  if (preview_) (*preview_)(PolishPreviewUpdate{text_, "", true});
  return StreamedAnswer{text_, first_piece_ms_, timings_, ms_since(start_)};
}

std::string OpenAiStreamReader::read_failed(std::string_view error) const {
  return engine_tag_ + " streaming response read failed: " + std::string(error);
}

std::expected<void, std::string> OpenAiStreamReader::consume_stream_line(std::string_view raw) {
  if (!unicode::is_valid_utf8(raw))
    return std::unexpected(engine_tag_ + " streaming response was not valid UTF-8: invalid utf-8 sequence");
  std::string line = unicode::trim(raw);
  // A leading colon marks a server-sent-events comment, often used as a keep-alive.
  if (line.empty() || line.starts_with(':')) return {};
  if (!line.starts_with("data:")) {
    log::debug("openai_stream_ignored_non_data_line", {{"line_len", line.size()}});
    return {};
  }
  std::string payload = unicode::trim(std::string_view(line).substr(5));
  if (payload.empty() || payload == "[DONE]") return {};
  Json chunk;
  try {
    chunk = Json::parse(payload);
  } catch (const Json::exception& e) {
    return std::unexpected("Failed to parse OpenAI stream chunk: " + std::string(e.what()));
  }
  if (auto why = chat_body_shape_error(chunk)) return std::unexpected("Failed to parse OpenAI stream chunk: " + *why);
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) {
    log::warn("openai_stream_chunk_without_choice", {{"payload_len", payload.size()}});
    return {};
  }
  const Json& first = choices->front();
  std::string piece = content_of(first, "delta");
  // message is read only when delta gave no text, so a chunk holding both is not counted twice.
  if (piece.empty()) piece = content_of(first, "message");
  // Merging comes before the empty-piece return, so a chunk with a choice but no text can still
  // deliver timings. Earlier values win.
  timings_.merge_missing(
      PolishRuntimeTimings::from_response_parts(member_or_null(chunk, "timings"), member_or_null(chunk, "murmex_timings")));
  if (piece.empty()) return {};
  if (!first_piece_ms_) first_piece_ms_ = ms_since(start_);
  text_ += piece;
  // piece was already appended to text_, so it can be moved out here.
  if (preview_) (*preview_)(PolishPreviewUpdate{text_, std::move(piece), false});
  return {};
}

}  // namespace murmex
