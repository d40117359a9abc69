#pragma once
// On-device text recognition of a captured screen image.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sensors/platform/screen.h"

namespace murmex {

struct RecognitionResult {
  std::string text;               // one recognized line per line
  std::string observations_json;  // [{"text", "conf", "bbox"}…]; "conf" in percent
  std::optional<double> confidence;  // overall, percent
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  virtual std::expected<RecognitionResult, std::string> recognize(const RgbaImage& image) = 0;
};

// Tesseract with the English model; error text when the engine cannot start.
std::expected<std::unique_ptr<TextRecognizer>, std::string> create_text_recognizer();

}  // namespace murmex
