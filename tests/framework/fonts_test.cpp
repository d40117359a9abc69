// The interface offers its languages by name and in translation: every
// character of them must have a glyph in an installed font, or the window
// shows empty boxes (a minimal Debian has no font for Chinese, Japanese or
// Korean).
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;

// How many characters of `text` no installed font can draw, shaped as the
// web view and GTK shape it: the default sans-serif face, fontconfig's
// fallback for `language`.
int missing_glyphs(const std::string& text, const char* language) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_context_set_language(pango_layout_get_context(layout), pango_language_from_string(language));
  pango_layout_context_changed(layout);
  PangoFontDescription* font = pango_font_description_from_string("Sans 12");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  const int missing = pango_layout_get_unknown_glyphs_count(layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return missing;
}

TEST(Fonts, EveryTranslationOfTheInterfaceCanBeDrawn) {
  const fs::path locales = fs::path(MURMEX_SOURCE_DIR) / "ui/src/shared/i18n/locales";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(locales)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".ts") continue;
    const std::string language = entry.path().stem().string();  // zh, ja, ko, …
    const std::string text = test::read_file(entry.path());
    EXPECT_EQ(missing_glyphs(text, language.c_str()), 0) << entry.path() << " has characters no font can draw";
    ++files;
  }
  EXPECT_GT(files, 10) << "no translations under " << locales;
  // The language menu names every language in its own script.
  for (const auto& [name, language] : {std::pair{"中文", "zh"}, {"日本語", "ja"}, {"한국어", "ko"}})
    EXPECT_EQ(missing_glyphs(name, language), 0) << name;
}

}  // namespace
}  // namespace murmex
