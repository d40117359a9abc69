// The recognizer as window capture configures it, on text rendered the way a
// window shows it (screen-sized font, light and dark themes), read back word
// for word.
#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <glib.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime_context/window_context.h"
#include "sensors/platform/text_recognizer.h"
#include "support/word_recall.h"

namespace murmex {
namespace {

constexpr const char* kNotes =
    "Release checklist for the March deployment\n"
    "Before Thursday we migrate the PostgreSQL replica in Frankfurt and deploy the Kubernetes operator to the "
    "staging cluster. Maria reviewed the GitHub pull request and asked for two changes: the retry_budget should "
    "come from config.json, and the health check must not block the event loop while the database is busy.\n"
    "Daniel will update the Grafana dashboards so that latency, error rate and queue depth are shown side by "
    "side. Please keep the runbook in the wiki current, because the night shift depends on it.";

// A paragraph long enough that a window holds far more than a bundle keeps.
std::string long_text() {
  std::string t;
  for (int i = 1; i <= 6; ++i)
    t += "Section " + std::to_string(i) +
         ": the billing service moves to the shared message broker, the TypeScript client library gets a new "
         "owner, and the legacy export format is dropped after the customers who still use it have been told. "
         "Support closed many tickets this week and the first reply came within two hours.\n";
  return t;
}

// Text as a window draws it: DejaVu Sans at 10 points on a 96 dpi screen.
RgbaImage render(const std::string& text, bool dark, const char* font = "DejaVu Sans 10") {
  const int width = 1280, height = 800;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  double bg = dark ? 0.12 : 1.0, fg = dark ? 0.83 : 0.1;
  cairo_set_source_rgb(cr, bg, bg, bg);
  cairo_paint(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_cairo_context_set_resolution(pango_layout_get_context(layout), 96);
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_width(layout, (width - 32) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_spacing(layout, 6 * PANGO_SCALE);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, fg, fg, fg);
  cairo_move_to(cr, 16, 12);
  pango_cairo_show_layout(cr, layout);
  cairo_surface_flush(surface);

  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(size_t(width) * height * 4);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t px = *reinterpret_cast<const uint32_t*>(data + size_t(y) * stride + size_t(x) * 4);
      uint8_t* out = &img.pixels[(size_t(y) * width + x) * 4];
      out[0] = uint8_t(px >> 16);
      out[1] = uint8_t(px >> 8);
      out[2] = uint8_t(px);
      out[3] = 255;
    }
  pango_font_description_free(desc);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return img;
}

using test::word_recall;

// The recognizer window capture uses, with its reading budget.
std::unique_ptr<TextRecognizer> window_recognizer() { return warm_text_recognizer(kVisibleTextLimit); }

TEST(TextRecognizer, ReadsAWindowOfTextInLightAndDarkThemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    auto result = window_recognizer()->recognize(render(kNotes, dark));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_GE(word_recall(result->text, kNotes), 0.95) << result->text;
    // Screen-sized text: a letter pair may still be misread (rn as m).
    int terms = 0;
    for (const char* term : {"PostgreSQL", "Kubernetes", "GitHub", "retry_budget", "config.json", "Grafana"})
      terms += result->text.find(term) != std::string::npos;
    EXPECT_GE(terms, 5) << result->text;
    ASSERT_TRUE(result->confidence.has_value());
    EXPECT_GT(*result->confidence, 80.0);
    auto observations = nlohmann::json::parse(result->observations_json);
    ASSERT_TRUE(observations.is_array());
    EXPECT_GE(observations.size(), 5u);  // one per line
  }
}

// A window holding much more text than a bundle keeps: the text delivered
// still fills what the bundle keeps, correctly read.
TEST(TextRecognizer, AFullWindowStillYieldsTheTextABundleKeeps) {
  struct Case {
    const char* name;
    std::string text;
    const char* font;
  };
  // Lines with wide gaps at no common place (so no columns): each line's
  // width says far more characters than it holds.
  std::string gaps;
  for (int i = 1; i <= 36; ++i)
    gaps += "Invoice " + std::to_string(1000 + i) + std::string(size_t(60 + (i * 37) % 90), ' ') + "paid in full " +
            std::to_string(40 + i) + " euro\n";
  const std::vector<Case> cases = {
      {"prose", long_text(), "DejaVu Sans 10"},
      {"monospace prose", long_text(), "DejaVu Sans Mono 10"},
      {"wide gaps", gaps, "DejaVu Sans 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = window_recognizer()->recognize(render(c.text, false, c.font));
    ASSERT_TRUE(result.has_value()) << result.error();
    auto visible = normalize_ocr_text(result->text, kVisibleTextLimit);
    EXPECT_EQ(g_utf8_strlen(visible.c_str(), -1), long(kVisibleTextLimit)) << result->text;
    // Its words are the window's words (the last may be cut in half).
    EXPECT_GE(word_recall(c.text, visible), 0.95) << visible;
  }
}

// Heap in use once it has stopped moving: the shared engine is made again
// off the caller's path after each reading.
size_t settled_heap() {
  size_t last = mallinfo2().uordblks;
  int still = 0;
  for (int i = 0; i < 400 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t now = mallinfo2().uordblks;
    still = (now > last ? now - last : last - now) < 4096 ? still + 1 : 0;
    last = now;
  }
  return last;
}

// A dictation into a lengthening document: every capture reads a wider line.
// What the engine keeps between captures must not grow with the widest line
// it has read.
TEST(TextRecognizer, TheSharedEngineKeepsNothingOfTheLinesItRead) {
  auto line = [](int words) {
    std::string t;
    for (int i = 0; i < words; ++i) t += "hello ";
    return t;
  };
  // Drawn first: the font machinery keeps caches of its own.
  std::map<int, RgbaImage> images;
  for (int words : {1, 5, 10, 15, 20, 25}) images[words] = render(line(words), false);
  auto read = [&](int words) {
    auto result = window_recognizer()->recognize(images[words]);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_GE(word_recall(result->text, line(words)), 0.9) << result->text;
  };
  read(1);
  read(1);
  const size_t after_short = settled_heap();
  for (int words : {5, 10, 15, 20, 25}) read(words);
  const size_t after_long = settled_heap();
  EXPECT_LT(double(after_long) - double(after_short), 128.0 * 1024)
      << "in use after a one-word line " << after_short << " bytes, after a 25-word line " << after_long;
}

}  // namespace
}  // namespace murmex
