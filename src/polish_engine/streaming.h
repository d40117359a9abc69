#pragma once
// Reading an OpenAI-style streamed chat answer ("data: {...}" lines): the
// text, the time to its first piece, the server's timings, and a preview
// update per piece plus one closing update. Shared by the local client and
// the cloud engine's OpenAI-style path.
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "polish_engine/traits.h"

namespace murmex {

// The value of the first key of `keys` present in `value` as whole
// milliseconds; absent when that value is not a finite non-negative number.
std::optional<uint64_t> timing_ms(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// Why a chat answer or stream chunk does not have the OpenAI shape ("choices"
// an array of objects whose "message"/"delta" hold a string or null
// "content"); nothing when it does.
std::optional<std::string> chat_body_shape_error(const nlohmann::json& body);

struct StreamedAnswer {
  std::string text;
  std::optional<uint64_t> time_to_first_token_ms;
  PolishRuntimeTimings timings;
  uint64_t elapsed_ms = 0;
};

// Fed the response body in chunks as they arrive. Complete lines are handled
// at once; the preview callback runs before the next line is read.
class OpenAiStreamReader {
 public:
  OpenAiStreamReader(std::string engine_tag, PolishPreviewCallback preview);

  // An error ends the read.
  std::expected<void, std::string> feed(std::string_view bytes);
  // The body ended: the remaining bytes are the last line, then the closing update.
  std::expected<StreamedAnswer, std::string> finish();
  // The text for a body that could not be read to its end.
  std::string read_failed(std::string_view error) const;

  const std::string& text() const { return text_; }

 private:
  std::expected<void, std::string> consume_stream_line(std::string_view line);

  std::string engine_tag_;
  PolishPreviewCallback preview_;
  std::string buffer_;
  std::string text_;
  std::optional<uint64_t> first_piece_ms_;
  PolishRuntimeTimings timings_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace murmex
