/*
 * Captures the focused window, or the primary monitor when no usable window can be captured, runs
 * text recognition on the image and packs the text with a confidence summary into a bundle. The
 * coroutine and the blocking entry points go through the same steps in the same order:
 * capture_guarded, prepare_recognition, recognize_and_bundle. PendingRecognition carries the
 * image, title, source and timings from the capture half to the recognition half. The image is
 * shared rather than copied, because an optional debug screenshot is encoded by a separate pool
 * job that can outlive the recognition.
 */
#include "sensors/window_context_capture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "logging/log.h"
#include "utils/paths.h"
#include "utils/runtime.h"
#include "utils/unicode.h"

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong
// deallocation when it inlines these frames: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmex {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Truncates to whole milliseconds, so a step of 1.9 ms is logged as 1 and a very quick one as 0.
int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Screenshots show whatever was on the user's screen: owner-only, written to a
// temporary name and renamed into place.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view data) {
  // The temporary file sits beside its target, so the rename stays within one directory and swaps
  // the finished file in as a single step.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // O_TRUNC empties a .tmp left by an interrupted run, so old bytes cannot trail the new ones;
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t off = 0;
  // write may accept fewer bytes than asked. With 10000 bytes, a call that takes 4096 sets off to
  // 4096 and the next one asks for the remaining 5904. Empty data skips the loop.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // A signal arrived before anything was written; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied at once, because close and unlink may overwrite errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // Reached only after the data was flushed and the descriptor closed, so the final name does not
  // appear before its contents are on disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

// Writes "none" for a missing value, so the log entry has the same fields whether or not a score
// exists.
log::Field optional_field(std::string name, std::optional<double> v) {
  if (v) return log::Field(std::move(name), *v);
  return log::Field(std::move(name), "none");
}

// Steps after the image is in hand: hand-over, debug screenshot, recognition
// and the bundle.
struct PendingRecognition {
  // Shared with the screenshot job, which may read the pixels while recognition does; hence const.
  std::shared_ptr<const RgbaImage> image;
  std::optional<std::string> title;
  WindowContextSource source = WindowContextSource::FocusedWindow;
  Clock::time_point total_start;
  int64_t capture_ms = 0;
  int64_t resize_ms = 0;
  int64_t save_ms = 0;
  // Means that a save was queued. The write happens later, and its failure does not change this
  // flag.
  bool screenshot_saved = false;
};

// Consumes the capture: the title and the pixels are moved out, not copied. It stays cheap enough
// to run between the two blocking jobs, since the PNG work is only queued here.
PendingRecognition prepare_recognition(CapturedWindowImage captured, Clock::time_point total_start, int64_t capture_ms) {
  PendingRecognition p;
  p.total_start = total_start;
  p.capture_ms = capture_ms;
  p.title = std::move(captured.window_title);
  p.source = captured.source;

  // No scaling takes place: the timed step is the move of the image into shared ownership. That is
  // why the log below gives the same numbers for source and final size.
  auto resize_start = Clock::now();
  p.image = std::make_shared<const RgbaImage>(std::move(captured.image));
  p.resize_ms = ms_since(resize_start);

  auto save_start = Clock::now();
  p.screenshot_saved = schedule_ocr_screenshot_save(p.image).has_value();
  p.save_ms = ms_since(save_start);

  log::info("window_context_ocr_input_ready",
            {{"capture_ms", p.capture_ms},
             {"resize_ms", p.resize_ms},
             {"grayscale_ms", 0},
             {"contrast_ms", 0},
             {"sharpen_ms", 0},
             {"save_ms", p.save_ms},
             {"total_ms", ms_since(total_start)},
             {"source_width", p.image->width},
             {"source_height", p.image->height},
             {"width", p.image->width},
             {"height", p.image->height},
             {"screenshot_saved", p.screenshot_saved}});
  return p;
}

// Yields nothing when the recognizer cannot be made, when recognition fails, or when the
// recognized text gives no bundle. It only reads the pending state, so the caller must keep that
// alive until it returns.
std::optional<WindowContextBundle> recognize_and_bundle(const PendingRecognition& p,
                                                        const TextRecognizerFactory& make_recognizer) {
  auto init_start = Clock::now();
  // Calling an empty std::function would throw, so a missing factory is turned into an error and
  // takes the same path as a failed start.
  auto recognizer = make_recognizer ? make_recognizer()
                                    : std::expected<std::unique_ptr<TextRecognizer>, std::string>(
                                          std::unexpected("no text recognizer"));
  int64_t ocr_init_ms = ms_since(init_start);
  if (!recognizer) {
    log::warn("ocr_engine_init_failed", {{"error", recognizer.error()}});
    return std::nullopt;
  }
  log::info("window_context_ocr_started");

  auto ocr_start = Clock::now();
  // The variable needs a value before the try block; a returned result or a caught exception
  // replaces this one.
  std::expected<RecognitionResult, std::string> result = std::unexpected("text recognition failed");
  try {
    result = (*recognizer)->recognize(*p.image);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  int64_t ocr_ms = ms_since(ocr_start);

  // Logged before the result is checked, so a failed recognition leaves its timings as well.
  log::info("window_context_timing", {{"capture_ms", p.capture_ms},
                                      {"resize_ms", p.resize_ms},
                                      {"grayscale_ms", 0},
                                      {"contrast_ms", 0},
                                      {"sharpen_ms", 0},
                                      {"save_ms", p.save_ms},
                                      {"ocr_init_ms", ocr_init_ms},
                                      {"ocr_ms", ocr_ms},
                                      {"total_ms", ms_since(p.total_start)},
                                      {"source_width", p.image->width},
                                      {"source_height", p.image->height},
                                      {"width", p.image->width},
                                      {"height", p.image->height}});
  if (!result) {
    log::warn("window_context_ocr_failed", {{"error", result.error()}});
    return std::nullopt;
  }

  // The recognizer's single overall score counts as a fallback here; scores of the individual
  // observations come first.
  auto summary = summarize_ocr_confidence(result->observations_json, result->confidence);
  // The size passed on is that of the captured image, not the one the window list reported.
  auto bundle = WindowContextBundle::from_ocr_result_with_confidence(result->text, p.source, p.title, p.image->width,
                                                                     p.image->height, summary);
  if (!bundle) {
    log::debug("window_context_ocr_empty");
    return std::nullopt;
  }

  // These stay empty without a summary, and optional_field then logs "none" for them.
  std::optional<double> avg, max, raw;
  if (summary) {
    avg = summary->average;
    max = summary->scale;
    raw = summary->provider_raw_confidence;
  }
  // Lengths and scores are logged, not the text itself. "chars" is the size in bytes, while
  // "filtered_text_chars" counts characters: a UTF-8 "é" adds 2 to the first and 1 to the second.
  log::info("window_context_captured",
            {{"chars", bundle->visible_text.size()},
             {"source", to_string(bundle->source)},
             {"screenshot_saved", p.screenshot_saved},
             optional_field("ocr_confidence_avg", avg),
             optional_field("ocr_confidence_max", max),
             summary ? log::Field("ocr_observations", summary->observation_count)
                     : log::Field("ocr_observations", "none"),
             optional_field("ocr_provider_raw_confidence", raw),
             {"raw_ocr_chars", unicode::char_count(unicode::trim(result->text))},
             {"filtered_text_chars", unicode::char_count(bundle->visible_text)}});
  return bundle;
}

// Turns a standard exception from the platform into "no image", so both entry points handle it
// like an ordinary capture failure.
std::optional<CapturedWindowImage> capture_guarded(ScreenPlatform& platform) {
  try {
    return capture_focused_window_image_blocking(platform);
  } catch (const std::exception& e) {
    log::warn("window_context_capture_task_failed", {{"error", e.what()}});
    return std::nullopt;
  }
}

}  // namespace

// The platform is made right away, but the recognizer only when the factory is called, which
// happens after a capture has succeeded. A run without an image does no recognizer work.
WindowCaptureDeps default_window_capture_deps() {
  return WindowCaptureDeps{make_x11_screen_platform(),
                           []() -> std::expected<std::unique_ptr<TextRecognizer>, std::string> {
                             return warm_text_recognizer(kVisibleTextLimit);
                           }};
}

// ---- Capture ------------------------------------------------------------------

asio::awaitable<std::optional<WindowContextBundle>> capture_window_context() {
  WindowCaptureDeps deps = default_window_capture_deps();
  auto bundle = co_await capture_window_context(std::move(deps));
  co_return bundle;
}

// Suspends twice, once for the capture job and once for the recognition job; prepare_recognition
// runs in the coroutine itself between them. Without an image it ends early and the second job is
// never started.
asio::awaitable<std::optional<WindowContextBundle>> capture_window_context(WindowCaptureDeps deps) {
  auto total_start = Clock::now();
  auto capture_start = Clock::now();
  // Jobs are named locals: g++ 12 mishandles lambda temporaries inside
  // co_await expressions (they are destroyed twice).
  auto capture_job = [platform = deps.platform] { return capture_guarded(*platform); };
  std::optional<CapturedWindowImage> captured;
  try {
    captured = co_await rt::spawn_blocking(std::move(capture_job));
  } catch (...) {
    // Whatever escapes capture_guarded or the hand-over to the pool is treated as a capture
    // without an image.
    captured.reset();
  }
  int64_t capture_ms = ms_since(capture_start);
  if (!captured) {
    log::debug("window_context_capture_no_image");
    co_return std::nullopt;
  }
  // The job holds its own reference to this state, and copying the callable copies a pointer
  // instead of the title and timings.
  auto pending = std::make_shared<PendingRecognition>(prepare_recognition(std::move(*captured), total_start, capture_ms));
  // The factory is copied into the job, so the job does not refer back to deps.
  auto recognize_job = [pending, make = deps.make_recognizer] { return recognize_and_bundle(*pending, make); };
  std::optional<WindowContextBundle> bundle;
  try {
    bundle = co_await rt::spawn_blocking(std::move(recognize_job));
  } catch (const std::exception& e) {
    // Catches what recognize_and_bundle lets through, such as an exception thrown by the
    // recognizer factory.
    log::warn("window_context_ocr_failed", {{"error", e.what()}});
    bundle.reset();
  }
  co_return bundle;
}

std::optional<WindowContextBundle> capture_window_context_blocking() {
  return capture_window_context_blocking(default_window_capture_deps());
}

// deps.platform must be set, as it is dereferenced unchecked; an empty make_recognizer is allowed
// and ends in a logged failure after the capture.
std::optional<WindowContextBundle> capture_window_context_blocking(const WindowCaptureDeps& deps) {
  auto total_start = Clock::now();
  auto capture_start = Clock::now();
  auto captured = capture_guarded(*deps.platform);
  int64_t capture_ms = ms_since(capture_start);
  if (!captured) {
    log::debug("window_context_capture_no_image");
    return std::nullopt;
  }
  auto pending = prepare_recognition(std::move(*captured), total_start, capture_ms);
  return recognize_and_bundle(pending, deps.make_recognizer);
}

std::optional<CapturedWindowImage> capture_focused_window_image_blocking() {
  auto platform = make_x11_screen_platform();
  return capture_focused_window_image_blocking(*platform);
}

// Takes the first window that passes the checks below. Three cases lead to the primary monitor
// instead: the list cannot be read, no window qualifies, or the chosen window cannot be captured.
std::optional<CapturedWindowImage> capture_focused_window_image_blocking(ScreenPlatform& platform) {
  auto total_start = Clock::now();
  auto list_start = Clock::now();
  auto windows = platform.windows();
  if (!windows) {
    log::warn("window_list_failed", {{"error", windows.error()}});
    return capture_primary_monitor_blocking(platform);
  }
  int64_t window_list_ms = ms_since(list_start);
  size_t window_count = windows->size();

  auto select_start = Clock::now();
  PlatformWindow* selected = nullptr;
  for (auto& w : *windows) {
    // Unreadable properties count against a window: unknown minimized state is taken as minimized,
    // unknown focus as not focused.
    if (w->is_minimized().value_or(true)) continue;
    if (!w->is_focused().value_or(false)) continue;
    // An unreadable title or size becomes empty or 0 and so fails the test below.
    std::string title = w->title().value_or(std::string());
    uint32_t width = w->width().value_or(0);
    uint32_t height = w->height().value_or(0);
    // Both limits are inclusive: a 240x120 window titled "Notes" passes, while one of 239x800, or
    // one whose title is only spaces, is passed over.
    if (height >= kMinContextWindowHeight && width >= kMinContextWindowWidth && !unicode::trim(title).empty()) {
      // A borrowed pointer: the list keeps owning the window, so it must stay alive and unchanged
      // until the capture is done.
      selected = w.get();
      break;
    }
    // The search goes on after an unusable window, since another entry may also report focus.
    log::info("focused_window_ignored_unusable",
              {{"title_chars", unicode::char_count(title)}, {"width", width}, {"height", height}});
  }
  int64_t select_ms = ms_since(select_start);

  if (!selected) {
    log::debug("no_focused_window_found, falling back to monitor");
    return capture_primary_monitor_blocking(platform);
  }

  // Asked for again just before the capture, so the stored title is the newer reading.
  std::string title = selected->title().value_or(std::string());
  uint32_t width = selected->width().value_or(0);
  uint32_t height = selected->height().value_or(0);
  auto capture_start = Clock::now();
  auto image = selected->capture_image();
  int64_t capture_image_ms = ms_since(capture_start);
  if (!image) {
    log::warn("window_capture_failed", {{"error", image.error()},
                                        {"title_chars", unicode::char_count(title)},
                                        {"window_count", window_count},
                                        {"window_list_ms", window_list_ms},
                                        {"select_ms", select_ms},
                                        {"capture_image_ms", capture_image_ms},
                                        {"total_ms", ms_since(total_start)}});
    return capture_primary_monitor_blocking(platform);
  }
  // Titles name mail subjects, documents and people: only their length is logged.
  log::info("focused_window_captured", {{"title_chars", unicode::char_count(title)},
                                        {"width", width},
                                        {"height", height},
                                        {"window_count", window_count},
                                        {"window_list_ms", window_list_ms},
                                        {"select_ms", select_ms},
                                        {"capture_image_ms", capture_image_ms},
                                        {"total_ms", ms_since(total_start)}});
  return CapturedWindowImage{std::move(*image), std::move(title), WindowContextSource::FocusedWindow};
}

std::optional<CapturedWindowImage> capture_primary_monitor_blocking() {
  auto platform = make_x11_screen_platform();
  return capture_primary_monitor_blocking(*platform);
}

// Prefers the monitor flagged as primary, then the one at the origin. There is no further
// fallback: a failure here means no image at all.
std::optional<CapturedWindowImage> capture_primary_monitor_blocking(ScreenPlatform& platform) {
  auto monitors = platform.monitors();
  if (!monitors) {
    log::warn("monitor_list_failed", {{"error", monitors.error()}});
    return std::nullopt;
  }
  std::unique_ptr<PlatformMonitor> chosen;
  for (auto& m : *monitors) {
    if (m->is_primary().value_or(false)) {
      // Moving the monitor out leaves a null entry in the list, which is not touched again because
      // the loop stops.
      chosen = std::move(m);
      break;
    }
  }
  if (!chosen) {
    // No monitor reported itself as primary, or the flag could not be read.
    auto at_origin = platform.monitor_at(0, 0);
    if (!at_origin) return std::nullopt;
    chosen = std::move(*at_origin);
  }
  auto image = chosen->capture_image();
  if (!image) {
    log::warn("monitor_capture_failed", {{"error", image.error()}});
    return std::nullopt;
  }
  log::info("monitor_fallback_captured");
  // A monitor may show many windows, so no title is attached.
  return CapturedWindowImage{std::move(*image), std::nullopt, WindowContextSource::PrimaryMonitor};
}

// ---- Confidence ---------------------------------------------------------------

std::optional<double> parse_json_f64(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  // A reference into the JSON value, which avoids copying the string.
  const auto& s = value.get_ref<const std::string&>();
  std::string_view text = s;
  // from_chars refuses a leading plus, so "+0.5" is read as "0.5". "+-1" and a lone "+" keep
  // theirs and are rejected.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole string must be used up: "87%" stops at the percent sign and gives nothing, as do "
  // 87" and an empty string.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

// Averages the usable scores of the single observations. The overall score stands in only when
// there are none; without either, the result is empty.
std::optional<OcrConfidenceSummary> summarize_ocr_confidence(std::string_view observations_json,
                                                             std::optional<double> overall_confidence) {
  std::vector<double> scores;
  // With exceptions switched off, malformed JSON gives a discarded value, which is handled like an
  // empty list.
  auto parsed = nlohmann::json::parse(observations_json, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_array()) {
    for (const auto& element : parsed) {
      if (!element.is_object()) continue;
      const nlohmann::json* member = nullptr;
      // "conf" wins when both keys exist; if its value is unreadable, "confidence" is not tried
      // and the element is skipped.
      if (auto it = element.find("conf"); it != element.end()) {
        member = &*it;
      } else if (auto it2 = element.find("confidence"); it2 != element.end()) {
        member = &*it2;
      }
      if (!member) continue;
      auto score = parse_json_f64(*member);
      // from_chars also accepts "inf" and "nan", which would spoil the average, so they are
      // dropped along with negative scores.
      if (score && std::isfinite(*score) && *score >= 0) scores.push_back(*score);
    }
  }
  if (!scores.empty()) {
    double sum = 0, max = 0;
    for (double s : scores) {
      sum += s;
      max = std::max(max, s);
    }
    // The scale is inferred from the largest score. 0.5 and 1.0 give scale 1 and average 0.75; 80
    // and 90 give scale 100 and average 85.
    double scale = max <= 1.0 ? 1.0 : 100.0;
    return OcrConfidenceSummary::create(scores.size(), overall_confidence, sum / double(scores.size()), scale);
  }
  if (overall_confidence) return OcrConfidenceSummary::from_single_score(*overall_confidence);
  return std::nullopt;
}

// ---- Debug screenshots ----------------------------------------------------------

bool ocr_screenshot_debug_enabled() {
  const char* raw = std::getenv("MURMEX_DEBUG_SAVE_OCR_SCREENSHOTS");
  // Bytes that are not valid UTF-8 count as "off" and do not reach the text helpers.
  if (!raw || !g_utf8_validate(raw, -1, nullptr)) return false;
  std::string v = unicode::ascii_lower(unicode::trim(raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::optional<std::filesystem::path> schedule_ocr_screenshot_save(std::shared_ptr<const RgbaImage> image) {
  if (!ocr_screenshot_debug_enabled()) {
    log::debug("window_context_screenshot_save_disabled");
    return std::nullopt;
  }
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The part below one second: 1700000000123 ms leaves 123.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // UTC, so a change of the local clock for daylight saving does not disturb the order of the
  // names.
  gmtime_r(&secs, &tm);
  char name[64];
  std::size_t n = std::strftime(name, sizeof name, "%Y-%m-%d-%H-%M-%S", &tm);
  // Appended after the n characters already written. Zero padding turns 7 ms into "-007.png",
  // which keeps names sorted by time; a four-digit year needs 27 characters of the 64.
  std::snprintf(name + n, sizeof name - n, "-%03d.png", int(millis));
  std::filesystem::path path = AppPaths::log_dir() / name;

  // The job owns a reference to the image and a copy of the path, so the caller may let go of
  // both.
  asio::post(rt::blocking_pool(), [image = std::move(image), path] {
    auto start = Clock::now();
    // Only success is logged here, because the function logs its own failures.
    if (save_ocr_screenshot_to_path(*image, path))
      log::info("window_context_screenshot_saved", {{"save_ms", ms_since(start)}, {"path", path}});
  });
  return path;
}

bool save_ocr_screenshot_to_path(const RgbaImage& image, const std::filesystem::path& path) {
  // A bare file name has no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      log::warn("window_context_screenshot_dir_create_failed", {{"error", ec.message()}, {"path", path.parent_path()}});
      return false;
    }
  }
  // The encoder gets a bare pointer, so the buffer must really hold 4 bytes per pixel: 100x50
  // needs 20000. The width limit of 536870911 keeps the row length, width times 4, within an int.
  if (image.width == 0 || image.height == 0 || image.pixels.size() < size_t(image.width) * image.height * 4 ||
      image.width > 0x7fffffffu / 4) {
    log::warn("window_context_screenshot_save_failed", {{"error", "empty or malformed image"}, {"path", path}});
    return false;
  }
  // The pixbuf borrows the pixels without copying or freeing them, so the image must outlive it;
  // it is released right after encoding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width) * 4, nullptr, nullptr);
  GError* error = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  gboolean ok = pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  std::string message;
  if (!ok) {
    message = error ? error->message : "could not encode the image";
  } else if (auto written = write_private_file(path, std::string_view(png, png_size)); !written) {
    message = written.error();
    ok = FALSE;
  }
  // Freed only now, since the write above reads this buffer through a view. g_free accepts null,
  // g_error_free does not.
  g_free(png);
  if (error) g_error_free(error);
  if (!ok) {
    log::warn("window_context_screenshot_save_failed", {{"error", message}, {"path", path}});
    return false;
  }
  return true;
}

}  // namespace murmex
