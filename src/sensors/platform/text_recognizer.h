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

// How the engine looks for text: page layout analysis (blocks, columns), or
// text scattered anywhere on the screen. Windows are read with page layout
// analysis until a measurement here shows sparse text to be as good and faster.
enum class TextLayout { Page, Sparse };
inline constexpr TextLayout kWindowTextLayout = TextLayout::Page;

// Tesseract with the English model; error text when the engine cannot start.
std::expected<std::unique_ptr<TextRecognizer>, std::string> create_text_recognizer(
    TextLayout layout = kWindowTextLayout);
// A handle on the process's one engine, started on first use and kept warm;
// calls from several threads take turns.
std::unique_ptr<TextRecognizer> warm_text_recognizer();

}  // namespace murmex
