// Text recognition with tesseract's LSTM engine and its English model.
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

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

}  // namespace

std::expected<std::unique_ptr<TextRecognizer>, std::string> create_text_recognizer() {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
    return std::unexpected("could not initialize tesseract with language eng");
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return std::unique_ptr<TextRecognizer>(new TesseractRecognizer(std::move(api)));
}

}  // namespace murmex
