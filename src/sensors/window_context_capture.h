#pragma once
// Reads the text on screen in the window the user is working in: a capture of
// the focused window (or the primary display), text recognition, and a
// WindowContextBundle for recognition and polishing. Capture never fails:
// every failure is logged and yields nothing.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime_context/window_context.h"
#include "sensors/platform/screen.h"
#include "sensors/platform/text_recognizer.h"

namespace murmex {

// Usable focused window: at least this size (as the window list reports it)
// and a title that is not blank.
inline constexpr uint32_t kMinContextWindowWidth = 240;
inline constexpr uint32_t kMinContextWindowHeight = 120;

struct CapturedWindowImage {
  RgbaImage image;
  std::optional<std::string> window_title;  // window captures only
  WindowContextSource source = WindowContextSource::FocusedWindow;
};

using TextRecognizerFactory = std::function<std::expected<std::unique_ptr<TextRecognizer>, std::string>()>;

// Where capture gets its windows and its recognizer; tests swap them.
struct WindowCaptureDeps {
  std::shared_ptr<ScreenPlatform> platform;  // X11 session of $DISPLAY
  TextRecognizerFactory make_recognizer;     // tesseract, English
};
WindowCaptureDeps default_window_capture_deps();

// The session task's entry point: the capture runs on the blocking pool and
// so does recognition (never on the runtime's worker threads).
boost::asio::awaitable<std::optional<WindowContextBundle>> capture_window_context();
boost::asio::awaitable<std::optional<WindowContextBundle>> capture_window_context(WindowCaptureDeps deps);
// The same, all on the calling thread (for callers already on the blocking pool).
std::optional<WindowContextBundle> capture_window_context_blocking();
std::optional<WindowContextBundle> capture_window_context_blocking(const WindowCaptureDeps& deps);

std::optional<CapturedWindowImage> capture_focused_window_image_blocking();
std::optional<CapturedWindowImage> capture_focused_window_image_blocking(ScreenPlatform& platform);
std::optional<CapturedWindowImage> capture_primary_monitor_blocking();
std::optional<CapturedWindowImage> capture_primary_monitor_blocking(ScreenPlatform& platform);

std::optional<OcrConfidenceSummary> summarize_ocr_confidence(std::string_view observations_json,
                                                             std::optional<double> overall_confidence);
// A number, or a string that spells one; anything else is nothing.
std::optional<double> parse_json_f64(const nlohmann::json& value);

// MURMEX_DEBUG_SAVE_OCR_SCREENSHOTS is "1", "true", "yes" or "on" (trimmed, any case).
bool ocr_screenshot_debug_enabled();
// With the switch on: writes the image as a PNG in the log directory on the
// blocking pool and returns its path at once. Off: nothing.
std::optional<std::filesystem::path> schedule_ocr_screenshot_save(std::shared_ptr<const RgbaImage> image);
bool save_ocr_screenshot_to_path(const RgbaImage& image, const std::filesystem::path& path);

}  // namespace murmex
