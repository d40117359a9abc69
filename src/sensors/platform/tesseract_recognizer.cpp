// Text recognition with tesseract's LSTM engine and its English model.
//
// Choices measured with bench/window_context_bench on 1280x800 windows:
// - one OpenMP thread: tesseract splits every text line over four threads
//   that wait on each other at each step; on a machine with other work (and a
//   dictation always has the speech recognizer running) that made a page 2 to
//   300 times slower than one thread;
// - a grey image, turned dark-on-light when the window is dark, instead of
//   RGBA and the engine's retry of weak lines inverted: a quarter faster, and
//   dark windows read as well as light ones;
// - page layout analysis: a single block of text read a one-column window as
//   well and up to a third faster, but runs side-by-side panes together line
//   by line;
// - reading stops once the text the caller keeps is in hand: the time goes
//   into recognizing line after line, so a window full of text costs no more
//   than its first screenful of characters.
#include <malloc.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "sensors/platform/text_recognizer.h"

namespace murmex {
namespace {

std::string take_text(char* raw) {
  std::string s = raw ? raw : "";
  delete[] raw;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

size_t utf8_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Luma of the image, dark text on a light ground whatever the window's theme.
std::vector<uint8_t> dark_on_light_gray(const RgbaImage& image) {
  std::vector<uint8_t> gray(size_t(image.width) * image.height);
  uint64_t sum = 0;
  const uint8_t* px = image.pixels.data();
  for (size_t i = 0; i < gray.size(); ++i, px += 4) {
    gray[i] = uint8_t((px[0] * 77u + px[1] * 150u + px[2] * 29u) >> 8);
    sum += gray[i];
  }
  // Text covers a small share of a window: the mean is the background's.
  if (sum < uint64_t(gray.size()) * 128)
    for (auto& g : gray) g = uint8_t(255 - g);
  return gray;
}

// OpenMP parallel regions on this thread run on one thread until the end of
// the scope. The setting belongs to the calling thread; others keep theirs.
class OneOpenMpThread {
 public:
  OneOpenMpThread() : saved_(omp_get_max_active_levels()) { omp_set_max_active_levels(0); }
  ~OneOpenMpThread() { omp_set_max_active_levels(saved_); }
  OneOpenMpThread(const OneOpenMpThread&) = delete;
  OneOpenMpThread& operator=(const OneOpenMpThread&) = delete;

 private:
  int saved_;
};

// Stops recognition once the lines already read hold about `enough` characters.
// The engine announces each line's box before reading it; the characters of a
// line are estimated from its width over its height, rather low (a character
// is about half as wide as a line is tall), so the stop comes late rather
// than early; a stop that still comes too early is caught by the caller.
struct ReadingBudget {
  double enough = 0;
  double read = 0;
  bool stopped = false;

  static bool next_line(tesseract::ETEXT_DESC* monitor, int left, int right, int top, int bottom) {
    auto* self = static_cast<ReadingBudget*>(monitor->cancel_this);
    if (self->read >= self->enough) {
      self->stopped = true;
    } else {
      int height = std::abs(top - bottom);
      if (height > 0) self->read += double(std::abs(right - left)) / (0.6 * height);
    }
    return true;
  }
  static bool cancel(void* self, int /*words*/) { return static_cast<ReadingBudget*>(self)->stopped; }
};

class TesseractRecognizer : public TextRecognizer {
 public:
  TesseractRecognizer(std::unique_ptr<tesseract::TessBaseAPI> api, TextRecognizerOptions options)
      : api_(std::move(api)), options_(options) {}
  ~TesseractRecognizer() override { api_->End(); }

  std::expected<RecognitionResult, std::string> recognize(const RgbaImage& image) override {
    return read(image, options_.enough_chars);
  }

  std::expected<RecognitionResult, std::string> read(const RgbaImage& image, size_t enough_chars) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() < size_t(image.width) * image.height * 4)
      return std::unexpected("empty or malformed image");
    std::vector<uint8_t> gray = dark_on_light_gray(image);
    OneOpenMpThread one_thread;
    api_->SetImage(gray.data(), int(image.width), int(image.height), 1, int(image.width));
    api_->SetSourceResolution(96);  // screen pixels

    ReadingBudget budget{double(enough_chars)};
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &ReadingBudget::cancel;
    monitor.cancel_this = &budget;
    monitor.progress_callback2 = &ReadingBudget::next_line;
    int status = api_->Recognize(enough_chars > 0 ? &monitor : nullptr);
    if (status != 0 && !budget.stopped) {
      api_->Clear();
      return std::unexpected("text recognition failed");
    }
    RecognitionResult out = collect();
    api_->Clear();
    // The estimate ran ahead of the text (wide gaps inside lines): read it all.
    if (budget.stopped && utf8_chars(out.text) < enough_chars) return read(image, 0);
    return out;
  }

 private:
  RecognitionResult collect() {
    RecognitionResult out;
    auto observations = nlohmann::ordered_json::array();
    double weighted_conf = 0;
    size_t chars = 0;
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    const auto level = tesseract::RIL_TEXTLINE;
    if (it) {
      do {
        std::string line = take_text(it->GetUTF8Text(level));
        if (line.empty()) continue;  // also the lines left unread after a stop
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        it->BoundingBox(level, &x0, &y0, &x1, &y1);
        double conf = double(it->Confidence(level));
        if (!out.text.empty()) out.text += '\n';
        out.text += line;
        observations.push_back({{"text", line}, {"conf", conf}, {"bbox", {x0, y0, x1 - x0, y1 - y0}}});
        size_t n = utf8_chars(line);
        weighted_conf += conf * double(n);
        chars += n;
      } while (it->Next(level));
    }
    out.observations_json = observations.dump();
    // Over the lines read, weighted by their characters.
    if (chars > 0) out.confidence = weighted_conf / double(chars);
    return out;
  }

  std::unique_ptr<tesseract::TessBaseAPI> api_;
  TextRecognizerOptions options_;
};

std::expected<std::unique_ptr<TesseractRecognizer>, std::string> start_tesseract(TextRecognizerOptions options) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
    return std::unexpected("could not initialize tesseract with language eng");
  api->SetPageSegMode(options.layout == TextLayout::Sparse ? tesseract::PSM_SPARSE_TEXT : tesseract::PSM_AUTO);
  // Light-on-dark images are inverted before recognition.
  api->SetVariable("tessedit_do_invert", "0");
  return std::make_unique<TesseractRecognizer>(std::move(api), options);
}

constexpr int kLargeBlock = 256 * 1024;

// The one engine every capture shares: starting an engine costs ~0.2 s, and
// engines made and dropped per dictation leave the heap ever larger.
class WarmRecognizer : public TextRecognizer {
 public:
  explicit WarmRecognizer(size_t enough_chars) : enough_chars_(enough_chars) {}

  std::expected<RecognitionResult, std::string> recognize(const RgbaImage& image) override {
    using Result = std::expected<RecognitionResult, std::string>;
    auto answer = std::make_shared<std::promise<Result>>();
    auto result = answer->get_future();
    // The caller waits for the answer, so the image outlives its reading.
    boost::asio::post(engine_thread(), [answer, &image, enough = enough_chars_] {
      Result r = std::unexpected("text recognition failed");
      try {
        if (auto made = ensure_engine(); !made)
          r = std::unexpected(made.error());
        else
          r = engine()->read(image, enough);
      } catch (const std::exception& e) {
        r = std::unexpected(std::string(e.what()));
      }
      // The engine keeps its working buffers (network layers, one search
      // beam per step along a line) at the size of the widest line it has
      // read, and they grew with every dictation into a lengthening document.
      // The next capture gets a fresh engine, made once this answer is out;
      // the trim hands back the pages of the small blocks freed.
      engine().reset();
      answer->set_value(std::move(r));
      try {
        (void)ensure_engine();
      } catch (const std::exception&) {
        // Tried again at the next capture, which then reports it.
      }
      malloc_trim(0);
    });
    return result.get();
  }

 private:
  // Every engine is made, used and dropped on this one thread: its blocks all
  // come from one heap, where a new engine takes the place of the last.
  static boost::asio::thread_pool& engine_thread() {
    static auto* t = new boost::asio::thread_pool(1);
    return *t;
  }
  static std::expected<void, std::string> ensure_engine() {
    if (engine()) return {};
    // Recognition's page buffers are megabytes each; served from their own
    // mappings they go back to the system when freed instead of staying in
    // the thread's heap (glibc's threshold otherwise slides up past them).
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    auto made = start_tesseract({});
    if (!made) return std::unexpected(made.error());
    engine() = std::move(*made);
    return {};
  }
  // Touched only on the engine thread.
  static std::unique_ptr<TesseractRecognizer>& engine() {
    static auto* e = new std::unique_ptr<TesseractRecognizer>;
    return *e;
  }

  size_t enough_chars_;
};

}  // namespace

std::expected<std::unique_ptr<TextRecognizer>, std::string> create_text_recognizer(TextRecognizerOptions options) {
  auto made = start_tesseract(options);
  if (!made) return std::unexpected(made.error());
  return std::unique_ptr<TextRecognizer>(std::move(*made));
}

std::unique_ptr<TextRecognizer> warm_text_recognizer(size_t enough_chars) {
  return std::make_unique<WarmRecognizer>(enough_chars);
}

}  // namespace murmex
