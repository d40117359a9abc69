#pragma once
// On-device text recognition of a captured screen image.
#include <cstddef>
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
// analysis: side-by-side panes stay apart and pictures are not read as text.
// Sparse text read no more words and was no faster (bench/window_context_bench).
enum class TextLayout { Page, Sparse };
inline constexpr TextLayout kWindowTextLayout = TextLayout::Page;

struct TextRecognizerOptions {
  TextLayout layout = kWindowTextLayout;
  // Recognition may stop once about this many characters have been read, in
  // reading order, leaving the rest of the image unread; 0 reads everything.
  size_t enough_chars = 0;
};

// Tesseract with the English model; error text when the engine cannot start.
std::expected<std::unique_ptr<TextRecognizer>, std::string> create_text_recognizer(
    TextRecognizerOptions options = {});
// A handle on the process's one engine, started on first use and kept warm;
// calls from several threads take turns. Each handle keeps its own options.
std::unique_ptr<TextRecognizer> warm_text_recognizer(size_t enough_chars = 0);

}  // namespace murmex
