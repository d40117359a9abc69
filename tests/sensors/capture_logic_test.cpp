// Window selection, display fallback, confidence summary and debug screenshots
// over a scripted window list (minimised-yet-focused windows and failing
// queries cannot be produced on a real display on demand).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "logging/log.h"
#include "sensors/window_context_capture.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
template <typename T>
using Result = std::expected<T, std::string>;

// Fills all four bytes of each pixel, alpha included, with one value. Widening w to size_t first
// keeps the product out of 32-bit arithmetic; 80 by 60 gives 19200 bytes.
RgbaImage solid_image(uint32_t w, uint32_t h, uint8_t value) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(size_t(w) * h * 4, value);
  return img;
}

// Each query answers from a field of type Result, so a test can script a value or a failure for
// one query without touching the others. The defaults describe a visible, usable window that lacks
// only the focus, so a test has to set focused for it to be picked.
struct FakeWindow : PlatformWindow {
  Result<bool> minimized = false;
  Result<bool> focused = false;
  Result<std::string> title_ = std::string("Editor");
  Result<uint32_t> w = 800u, h = 600u;
  Result<RgbaImage> image = solid_image(80, 60, 200);
  Result<bool> is_minimized() override { return minimized; }
  Result<bool> is_focused() override { return focused; }
  Result<std::string> title() override { return title_; }
  Result<uint32_t> width() override { return w; }
  Result<uint32_t> height() override { return h; }
  Result<RgbaImage> capture_image() override { return image; }
};

// Not primary by default, so a list of untouched monitors leads to the lookup by position.
struct FakeMonitor : PlatformMonitor {
  Result<bool> primary = false;
  Result<RgbaImage> image = solid_image(192, 108, 10);
  Result<bool> is_primary() override { return primary; }
  Result<RgbaImage> capture_image() override { return image; }
};

// A scripted display. The lists say what exists, the optional errors make a whole query fail, and
// lookups records the positions that were asked for. A capture goes through windows first, then
// monitors, and monitor_at when none of the monitors is primary.
struct FakeScreen : ScreenPlatform {
  std::optional<std::string> windows_error, monitors_error, monitor_at_error;
  std::vector<FakeWindow> window_list;
  std::vector<FakeMonitor> monitor_list;
  FakeMonitor at_origin;
  std::vector<std::pair<int32_t, int32_t>> lookups;

  // Hands out copies that the caller owns, so one scripted list serves any number of captures, and
  // a window already handed out does not follow later changes to the list.
  Result<std::vector<std::unique_ptr<PlatformWindow>>> windows() override {
    if (windows_error) return std::unexpected(*windows_error);
    std::vector<std::unique_ptr<PlatformWindow>> out;
    for (auto& w : window_list) out.push_back(std::make_unique<FakeWindow>(w));
    return out;
  }
  Result<std::vector<std::unique_ptr<PlatformMonitor>>> monitors() override {
    if (monitors_error) return std::unexpected(*monitors_error);
    std::vector<std::unique_ptr<PlatformMonitor>> out;
    for (auto& m : monitor_list) out.push_back(std::make_unique<FakeMonitor>(m));
    return out;
  }
  Result<std::unique_ptr<PlatformMonitor>> monitor_at(int32_t x, int32_t y) override {
    // Recorded before the error check, so failed lookups are counted as well.
    lookups.emplace_back(x, y);
    if (monitor_at_error) return std::unexpected(*monitor_at_error);
    return std::make_unique<FakeMonitor>(at_origin);
  }
};

// The image is a tenth of the window's size in each direction, so its width tells which window was
// captured: a 900 wide window yields a 90 wide image.
FakeWindow focused_window(std::string title, uint32_t w, uint32_t h) {
  FakeWindow win;
  win.focused = true;
  win.title_ = std::move(title);
  win.w = w;
  win.h = h;
  win.image = solid_image(w / 10, h / 10, 120);
  return win;
}

// The primary monitor is second in the list and differs in size from the first, 192 against 64
// pixels wide. Code that simply took the first monitor would be caught by the width.
FakeScreen screen_with_primary() {
  FakeScreen s;
  FakeMonitor other, primary;
  other.image = solid_image(64, 48, 1);
  primary.primary = true;
  primary.image = solid_image(192, 108, 2);
  s.monitor_list = {other, primary};
  return s;
}

TEST(FocusedWindowSelection, UnusableFocusedWindowsAreLoggedAndTheDisplayIsCaptured) {
  // Each window has a single flaw: a width of 239, a height of 119, or a title of blanks only. The
  // other values are ample, so each row tests its own condition.
  const std::vector<FakeWindow> unusable = {
      focused_window("Narrow", 239, 500),
      focused_window("Short", 500, 119),
      focused_window("   ", 800, 600),
  };
  for (const auto& w : unusable) {
    FakeScreen s = screen_with_primary();
    s.window_list = {w};
    log::ScopedCapture cap;
    auto img = capture_focused_window_image_blocking(s);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->source, WindowContextSource::PrimaryMonitor);
    // A display capture carries no title, not even that of the focused window that was refused.
    EXPECT_FALSE(img->window_title.has_value());
    EXPECT_EQ(img->image.width, 192u) << "the display that reports itself primary";
    EXPECT_TRUE(cap.contains("focused_window_ignored_unusable")) << *w.title_;
    EXPECT_TRUE(cap.contains("monitor_fallback_captured"));
  }
}

// The first five windows each fail one condition and the sixth meets them all, so the walk has to
// go on past every kind of refusal. A failed query for the minimised or focus state counts against
// the window instead of ending the walk.
TEST(FocusedWindowSelection, WalkSkipsMinimisedAndUnfocusedWindows) {
  FakeScreen s = screen_with_primary();
  FakeWindow minimized = focused_window("Minimised", 1000, 800);
  minimized.minimized = true;
  FakeWindow query_fails = focused_window("Unknown state", 1000, 800);
  query_fails.minimized = std::unexpected(std::string("BadWindow"));
  FakeWindow unfocused = focused_window("Behind", 1000, 800);
  unfocused.focused = false;
  FakeWindow focus_unknown = focused_window("Focus unknown", 1000, 800);
  focus_unknown.focused = std::unexpected(std::string("BadWindow"));
  FakeWindow small = focused_window("Tiny", 100, 50);
  FakeWindow good = focused_window("  Terminal  ", 900, 700);
  s.window_list = {minimized, query_fails, unfocused, focus_unknown, small, good};

  log::ScopedCapture cap;
  auto img = capture_focused_window_image_blocking(s);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->source, WindowContextSource::FocusedWindow);
  EXPECT_EQ(img->window_title, "  Terminal  ");  // untrimmed
  EXPECT_EQ(img->image.width, 90u);
  // Adds one for each matching record. Tiny is the only window that is known to be visible and
  // focused yet unusable; the four before it are skipped without this message.
  int ignored = 0;
  for (const auto& r : cap.records()) ignored += r.message == "focused_window_ignored_unusable";
  EXPECT_EQ(ignored, 1) << "only the focused, visible, too-small window is reported";
  EXPECT_TRUE(cap.contains("focused_window_captured"));
}

TEST(FocusedWindowSelection, FailuresFallBackToTheDisplay) {
  {
    FakeScreen s = screen_with_primary();
    s.windows_error = "cannot open X display";
    log::ScopedCapture cap;
    auto img = capture_focused_window_image_blocking(s);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->source, WindowContextSource::PrimaryMonitor);
    ASSERT_NE(cap.find("window_list_failed"), nullptr);
  }
  {
    FakeScreen s = screen_with_primary();
    FakeWindow w = focused_window("Editor", 800, 600);
    // The window passes selection and fails only when its image is taken, a later point than the
    // failing window list above.
    w.image = std::unexpected(std::string("BadMatch"));
    s.window_list = {w};
    log::ScopedCapture cap;
    auto img = capture_focused_window_image_blocking(s);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->source, WindowContextSource::PrimaryMonitor);
    EXPECT_TRUE(cap.contains("window_capture_failed"));
  }
}

// Follows the display capture through its stages: finding the primary monitor, looking up the one
// at the origin, and taking the image. The failures differ in whether they leave a log record,
// which the order of the checks below relies on.
TEST(PrimaryDisplay, NoPrimaryUsesTheDisplayAtTheOriginAndFailuresYieldNothing) {
  FakeScreen s;
  FakeMonitor unknown;
  // A monitor whose primary query fails is treated as not primary, so the search goes on to the
  // lookup at (0, 0) instead of giving up.
  unknown.primary = std::unexpected(std::string("query failed"));
  s.monitor_list = {unknown};
  s.at_origin.image = solid_image(128, 72, 3);
  auto img = capture_primary_monitor_blocking(s);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->image.width, 128u);
  EXPECT_EQ(s.lookups, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));

  s.monitor_at_error = "no display at (0, 0)";
  // This one capture stays active to the end of the test, so the check for no records has to come
  // before the cases that do log.
  log::ScopedCapture cap;
  EXPECT_FALSE(capture_primary_monitor_blocking(s).has_value());
  EXPECT_TRUE(cap.records().empty()) << "a failed lookup ends without a record";

  FakeScreen broken = screen_with_primary();
  // Index 1 is the primary monitor. Its failed image ends the attempt, although the other monitor
  // in the list could still be captured.
  broken.monitor_list[1].image = std::unexpected(std::string("BadMatch"));
  EXPECT_FALSE(capture_primary_monitor_blocking(broken).has_value());
  EXPECT_TRUE(cap.contains("monitor_capture_failed"));

  FakeScreen no_list;
  no_list.monitors_error = "cannot open X display";
  // The lookup at the origin would succeed on this screen, so the empty result shows that it is
  // not tried when the list itself fails.
  EXPECT_FALSE(capture_primary_monitor_blocking(no_list).has_value());
  EXPECT_TRUE(cap.contains("monitor_list_failed"));
}

// ---- Confidence summary ---------------------------------------------------------

TEST(OcrConfidence, ParseJsonF64) {
  using nlohmann::json;
  EXPECT_EQ(parse_json_f64(json(0.5)), 0.5);
  EXPECT_EQ(parse_json_f64(json(80)), 80.0);
  EXPECT_EQ(parse_json_f64(json("0.7")), 0.7);
  EXPECT_EQ(parse_json_f64(json("-1")), -1.0);
  EXPECT_FALSE(parse_json_f64(json("high")).has_value());
  // The whole string has to be a number, so even one trailing blank is refused. Booleans are
  // refused too and do not count as 0 or 1.
  EXPECT_FALSE(parse_json_f64(json("0.7 ")).has_value());
  EXPECT_FALSE(parse_json_f64(json("")).has_value());
  EXPECT_FALSE(parse_json_f64(json(true)).has_value());
  EXPECT_FALSE(parse_json_f64(json(nullptr)).has_value());
  EXPECT_FALSE(parse_json_f64(json::array({1})).has_value());
}

TEST(OcrConfidence, SummaryFromObservations) {
  // One row per input: the observation text, the provider's overall score, and the expected
  // summary. Where count is empty, average and scale are mere fillers and are not compared.
  struct Case {
    const char* observations;
    std::optional<double> overall;
    std::optional<size_t> count;  // nullopt: no summary
    double average, scale;
  };
  // In the first row -1 is dropped and (0.5 + 0.7) / 2 gives 0.6 on a scale of 1; in the second,
  // (80 + 90) / 2 gives 85 on a scale of 100. An object instead of an array, or text that is not
  // JSON, leaves no observations, so the overall score is used with a count of 0. 1e999 lies
  // beyond the range of a double and gives no summary.
  const Case cases[] = {
      {R"([{"conf":0.5},{"conf":"0.7"},{"conf":-1}])", std::nullopt, 2, 0.6, 1.0},
      {R"([{"confidence":80},{"confidence":90}])", std::nullopt, 2, 85.0, 100.0},
      // "conf" wins over "confidence" even when it does not convert.
      {R"([{"conf":"n/a","confidence":0.9},{"conf":0.4}])", std::nullopt, 1, 0.4, 1.0},
      {R"({"conf":0.9})", 0.7, 0, 0.7, 1.0},
      {"not json", 87.0, 0, 87.0, 100.0},
      {R"([{"text":"x"}])", std::nullopt, std::nullopt, 0, 0},
      {R"([{"conf":1e999}])", std::nullopt, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = summarize_ocr_confidence(c.observations, c.overall);
    ASSERT_EQ(s.has_value(), c.count.has_value()) << c.observations;
    // The presence of a summary was just matched against the row, so an empty one is the expected
    // result here.
    if (!s) continue;
    EXPECT_EQ(s->observation_count, *c.count) << c.observations;
    // Compared with a tolerance because sums such as 0.5 + 0.7 are not exact in binary.
    EXPECT_NEAR(s->average, c.average, 1e-9) << c.observations;
    EXPECT_EQ(s->scale, c.scale) << c.observations;
    // The provider's score is passed on unchanged, present or not, even when the average comes
    // from the observations.
    EXPECT_EQ(s->provider_raw_confidence, c.overall) << c.observations;
  }
}

// ---- Debug screenshots ----------------------------------------------------------

struct ScopedEnv {
  // Sets or removes one environment variable for the length of a scope, then puts back what was
  // there. An unset variable and an empty one are kept apart, both on entry and on return.
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied before the variable is changed, since the pointer from getenv may
    // not survive setenv or unsetenv.
    if (const char* old = std::getenv(name.c_str())) saved = old;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(OcrScreenshots, DebugSwitch) {
  // Surrounding white space and letter case do not matter, but the word has to be one that is
  // known: "2" and "enabled" leave the switch off. The lone 0xff byte is not valid UTF-8, and the
  // null pointer stands for an unset variable.
  const std::pair<const char*, bool> cases[] = {
      {" Yes ", true}, {"1", true}, {"TRUE", true}, {"on\n", true}, {"2", false},
      {"enabled", false}, {"", false}, {"\xff", false}, {nullptr, false},
  };
  for (auto [value, on] : cases) {
    ScopedEnv env("MURMEX_DEBUG_SAVE_OCR_SCREENSHOTS", value);
    EXPECT_EQ(ocr_screenshot_debug_enabled(), on) << (value ? value : "(unset)");
  }
}

// Covers the route from the switch to the finished file: the path is returned at once, the image
// is written in the background, and a log message marks the end. The image is held by a shared
// pointer, so the background work can keep it alive.
TEST(OcrScreenshots, ScheduledSaveWritesAPngIntoTheLogDirectory) {
  test::TempDir dir;
  test::ScopedHome home(dir.path());
  AppPaths::reset_for_tests();
  ScopedEnv env("MURMEX_DEBUG_SAVE_OCR_SCREENSHOTS", "on");
  log::ScopedCapture cap;

  auto image = std::make_shared<const RgbaImage>(solid_image(64, 32, 77));
  auto path = schedule_ocr_screenshot_save(image);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), AppPaths::log_dir());
  // "%Y-%m-%d-%H-%M-%S-%3f.png"
  EXPECT_EQ(path->filename().string().size(), std::string("2024-01-02-03-04-05-678.png").size());
  // Waits at most 500 times 10 ms, about five seconds of sleep, and stops as soon as the message
  // appears. The file must not be opened before that, as it may be missing or half written.
  for (int i = 0; i < 500 && !cap.contains("window_context_screenshot_saved"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(cap.contains("window_context_screenshot_saved"));

  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path->c_str(), &error);
  ASSERT_NE(loaded, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(loaded), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(loaded), 32);
  // Alpha is 77 as well, so an unchanged first byte also shows that the colours were not
  // multiplied by alpha on the way.
  EXPECT_EQ(gdk_pixbuf_get_pixels(loaded)[0], 77);
  g_object_unref(loaded);
  // Only the owner may read or write the picture, which can show anything that was on the screen.
  // The mask limits the comparison to the nine ordinary permission bits.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  AppPaths::reset_for_tests();
}

TEST(OcrScreenshots, SaveFailuresAreReported) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  log::ScopedCapture cap;
  // A regular file stands where a parent directory is needed, so creating the directories fails
  // before any image is written.
  EXPECT_FALSE(save_ocr_screenshot_to_path(solid_image(4, 4, 0), dir / "file" / "sub" / "shot.png"));
  EXPECT_TRUE(cap.contains("window_context_screenshot_dir_create_failed"));
  // Here the parent exists but the target name is taken by a directory, so the failure comes from
  // the save itself and gives the other message.
  fs::create_directories(dir / "taken.png");
  EXPECT_FALSE(save_ocr_screenshot_to_path(solid_image(4, 4, 0), dir / "taken.png"));
  EXPECT_TRUE(cap.contains("window_context_screenshot_save_failed"));
}

// ---- Recognition outcomes -------------------------------------------------------

struct ScriptedRecognizer : TextRecognizer {
  // Gives the same scripted result on every call and ignores the image, so the outcomes below
  // depend on the script alone.
  std::expected<RecognitionResult, std::string> result;
  explicit ScriptedRecognizer(std::expected<RecognitionResult, std::string> r) : result(std::move(r)) {}
  std::expected<RecognitionResult, std::string> recognize(const RgbaImage&) override { return result; }
};

WindowCaptureDeps scripted(std::shared_ptr<ScreenPlatform> screen,
                           std::expected<RecognitionResult, std::string> result) {
  // The result is captured by value because the factory is called after this function has
  // returned. The factory itself succeeds, so a scripted error appears during recognition and not
  // while the engine is created.
  return {std::move(screen), [result]() -> std::expected<std::unique_ptr<TextRecognizer>, std::string> {
            return std::make_unique<ScriptedRecognizer>(result);
          }};
}

// Goes through the outcomes in turn: a full bundle, blank text, a failing recognizer, an engine
// that cannot be created, and no image at all. Each block has its own log capture, so messages
// from one outcome cannot satisfy the checks of another.
TEST(WindowContextCapture, OutcomesOfRecognition) {
  auto screen = std::make_shared<FakeScreen>(screen_with_primary());
  screen->window_list = {focused_window("Release notes", 1024, 768)};

  {
    log::ScopedCapture cap;
    auto deps = scripted(screen, RecognitionResult{"GitHub Kubernetes\nGitHub Kubernetes", R"([{"conf":91}])", 91.0});
    // Runs the coroutine on the shared I/O context while this thread waits on its future, with a
    // limit of 60 seconds so that a stuck capture does not hang the test run.
    auto bundle = test::get_within(boost::asio::co_spawn(rt::io(), capture_window_context(deps), boost::asio::use_future),
                                   std::chrono::seconds(60), "capture");
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->source, WindowContextSource::FocusedWindow);
    EXPECT_EQ(bundle->window_title, "Release notes");
    // The 1024 wide window has an image of 1024 / 10 = 102 pixels in whole numbers; the bundle
    // reports the width of the image, not of the window.
    EXPECT_EQ(bundle->image_width, 102u);
    ASSERT_TRUE(bundle->confidence.has_value());
    EXPECT_EQ(bundle->confidence->scale, 100.0);
    const auto* rec = cap.find("window_context_captured");
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(cap.contains("window_context_ocr_input_ready"));
    EXPECT_TRUE(cap.contains("window_context_timing"));
  }
  {
    log::ScopedCapture cap;
    // Text made up of white space alone counts as nothing recognised, which is logged as empty and
    // not as a failure.
    auto deps = scripted(screen, RecognitionResult{" \n\t \n", "[]", std::nullopt});
    EXPECT_FALSE(capture_window_context_blocking(deps).has_value());
    EXPECT_TRUE(cap.contains("window_context_ocr_empty"));
  }
  {
    log::ScopedCapture cap;
    auto deps = scripted(screen, std::unexpected(std::string("engine crashed")));
    EXPECT_FALSE(capture_window_context_blocking(deps).has_value());
    ASSERT_NE(cap.find("window_context_ocr_failed"), nullptr);
    EXPECT_TRUE(cap.contains("window_context_timing")) << "timing is logged whether or not recognition succeeds";
  }
  {
    log::ScopedCapture cap;
    // The factory fails here, so no recognizer ever exists. This is logged under a different
    // message from a recognizer that fails at its work.
    WindowCaptureDeps deps{screen, [] {
                             return std::expected<std::unique_ptr<TextRecognizer>, std::string>(
                                 std::unexpected(std::string("no model")));
                           }};
    EXPECT_FALSE(capture_window_context_blocking(deps).has_value());
    EXPECT_TRUE(cap.contains("ocr_engine_init_failed"));
  }
  {
    // With the window list failing, the capture turns to the displays, and these fail too. The
    // recognizer would return usable text, so the missing bundle can only come from the missing
    // image.
    auto dark = std::make_shared<FakeScreen>();
    dark->windows_error = "cannot open X display";
    dark->monitors_error = "cannot open X display";
    log::ScopedCapture cap;
    auto deps = scripted(dark, RecognitionResult{"text", "[]", std::nullopt});
    auto bundle = test::get_within(boost::asio::co_spawn(rt::io(), capture_window_context(deps), boost::asio::use_future),
                                   std::chrono::seconds(60), "capture");
    EXPECT_FALSE(bundle.has_value());
    EXPECT_TRUE(cap.contains("window_context_capture_no_image"));
  }
}

}  // namespace
}  // namespace murmex
