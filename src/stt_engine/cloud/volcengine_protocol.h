#pragma once
// The Volcengine streaming recognizer's binary frames, its request JSON, the
// corpus context built from the context hints and the reading of results.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "stt_engine/traits.h"

namespace murmex::cloud::volcengine {

enum class VolcengineMode : uint8_t { Async = 0, Standard = 1, NoStream = 2 };
std::string_view mode_name(VolcengineMode mode);
std::string_view mode_path(VolcengineMode mode);

inline constexpr uint8_t kFullServerResponse = 9;
inline constexpr uint8_t kServerError = 15;

std::string build_full_client_request(std::string_view json);
std::string build_audio_request(std::span<const int16_t> samples, bool last);
std::string build_last_audio_request();

struct ServerFrame {
  std::string_view payload;
  bool last = false;
};
std::optional<ServerFrame> parse_server_frame(std::string_view message);

struct Recognition {
  std::string text;
  bool definite = false;
};
std::optional<Recognition> parse_recognition_result(const nlohmann::json& value);

// Empty when there is nothing to send.
std::string build_corpus_context(const SttContext& context);
std::string build_request_json(std::string_view language, VolcengineMode mode, std::string_view corpus_context);

// Reads server messages in order, calling back partial results; says when
// reading must stop.
class ResultInterpreter {
 public:
  explicit ResultInterpreter(PartialCallback callback) : callback_(std::move(callback)) {}
  enum class Step { Continue, Stop };
  Step on_binary(std::string_view message);
  // Set when the last package arrived.
  const std::optional<std::string>& final_text() const { return final_; }
  bool server_error() const { return server_error_; }

 private:
  PartialCallback callback_;
  std::string last_text_;
  uint64_t responses_ = 0;
  std::optional<std::string> final_;
  bool server_error_ = false;
};

}  // namespace murmex::cloud::volcengine
