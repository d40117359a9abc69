// Text recognition with tesseract's LSTM engine and its English model.
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <malloc.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "sensors/platform/text_recognizer.h"

namespace murmex {
namespace {

std::string take_text(char* raw) {
  std::string s = raw ? raw : "";
  delete[] raw;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class TesseractRecognizer : public TextRecognizer {
 public:
  explicit TesseractRecognizer(std::unique_ptr<tesseract::TessBaseAPI> api) : api_(std::move(api)) {}
  ~TesseractRecognizer() override { api_->End(); }

  std::expected<RecognitionResult, std::string> recognize(const RgbaImage& image) override {
    if (image.width == 0 || image.height == 0 || image.pixels.size() < size_t(image.width) * image.height * 4)
      return std::unexpected("empty or malformed image");
    api_->SetImage(image.pixels.data(), int(image.width), int(image.height), 4, int(image.width) * 4);
    api_->SetSourceResolution(96);  // screen pixels
    if (api_->Recognize(nullptr) != 0) return std::unexpected("text recognition failed");

    RecognitionResult out;
    auto observations = nlohmann::ordered_json::array();
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    const auto level = tesseract::RIL_TEXTLINE;
    if (it) {
      do {
        std::string line = take_text(it->GetUTF8Text(level));
        if (line.empty()) continue;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        it->BoundingBox(level, &x0, &y0, &x1, &y1);
        if (!out.text.empty()) out.text += '\n';
        out.text += line;
        observations.push_back(
            {{"text", line}, {"conf", double(it->Confidence(level))}, {"bbox", {x0, y0, x1 - x0, y1 - y0}}});
      } while (it->Next(level));
    }
    out.observations_json = observations.dump();
    if (!observations.empty()) out.confidence = double(api_->MeanTextConf());
    api_->Clear();
    return out;
  }

 private:
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// The one engine every capture shares: starting an engine costs ~0.2 s, and
// engines made and dropped per dictation leave the heap ever larger.
class WarmRecognizer : public TextRecognizer {
 public:
  std::expected<RecognitionResult, std::string> recognize(const RgbaImage& image) override {
    std::lock_guard lock(mutex());
    if (!engine()) {
      auto made = create_text_recognizer();
      if (!made) return std::unexpected(made.error());
      engine() = std::move(*made);
    }
    auto result = engine()->recognize(image);
    // Recognition's working buffers are large and freed by now: give the
    // pages back so the footprint stays where it was before the dictation.
    malloc_trim(0);
    return result;
  }

 private:
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::unique_ptr<TextRecognizer>& engine() {
    static auto* e = new std::unique_ptr<TextRecognizer>;
    return *e;
  }
};

}  // namespace

std::expected<std::unique_ptr<TextRecognizer>, std::string> create_text_recognizer(TextLayout layout) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
    return std::unexpected("could not initialize tesseract with language eng");
  api->SetPageSegMode(layout == TextLayout::Sparse ? tesseract::PSM_SPARSE_TEXT : tesseract::PSM_AUTO);
  return std::unique_ptr<TextRecognizer>(new TesseractRecognizer(std::move(api)));
}

std::unique_ptr<TextRecognizer> warm_text_recognizer() { return std::make_unique<WarmRecognizer>(); }

}  // namespace murmex
