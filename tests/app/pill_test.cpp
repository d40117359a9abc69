#include <gtest/gtest.h>

#include "app/pill.h"
#include "logging/log.h"

namespace murmex::pill {
namespace {

fw::Monitor monitor(std::string name, int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0) {
  return fw::Monitor{name, {w, h}, {x, y}, scale};
}

// Screens, pointer and monitors as a test sets them.
struct FakeDisplay : PillDisplay {
  std::optional<std::pair<double, double>> mouse;
  std::vector<ScreenFrame> screen_list;
  std::expected<std::vector<fw::Monitor>, std::string> monitor_list = std::vector<fw::Monitor>{};
  std::expected<std::optional<fw::Monitor>, std::string> current = std::optional<fw::Monitor>{};
  std::expected<std::optional<fw::Monitor>, std::string> primary = std::optional<fw::Monitor>{};

  std::optional<std::pair<double, double>> mouse_location() override { return mouse; }
  std::vector<ScreenFrame> screens() override { return screen_list; }
  std::expected<std::vector<fw::Monitor>, std::string> monitors() override { return monitor_list; }
  std::expected<std::optional<fw::Monitor>, std::string> current_monitor() override { return current; }
  std::expected<std::optional<fw::Monitor>, std::string> primary_monitor() override { return primary; }
};

// Two side-by-side displays: a 1920x1080 one and a 2560x1440 one to its right.
FakeDisplay two_displays(double mx, double my) {
  FakeDisplay d;
  d.mouse = {{mx, my}};
  d.screen_list = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  d.monitor_list = std::vector<fw::Monitor>{monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 2560, 1440)};
  d.primary = std::optional<fw::Monitor>(monitor("A", 0, 0, 1920, 1080));
  return d;
}

TEST(PillPlacement, PresetsOnTheDisplayUnderThePointer) {
  struct Case {
    const char* preset;
    int32_t x, y;
  };
  // Pointer on display B (x from 1920, 2560 wide, 1440 high).
  const Case cases[] = {
      {"top-left", 1920 + 4, 4},
      {"top-center", 1920 + (2560 - 240) / 2, 4},
      {"top-right", 1920 + 2560 - 240 - 4, 4},
      {"bottom-left", 1920 + 4, 1440 - 140 - 4},
      {"bottom-right", 1920 + 2560 - 240 - 4, 1440 - 140 - 4},
      {"bottom-center", 1920 + (2560 - 240) / 2, 1440 - 140 - 4},
      {"Top-Left", 1920 + (2560 - 240) / 2, 1440 - 140 - 4},  // exact names only
      {"somewhere", 1920 + (2560 - 240) / 2, 1440 - 140 - 4},
  };
  for (const auto& c : cases) {
    auto d = two_displays(2500, 700);
    auto pos = compute_pill_position(d, c.preset);
    ASSERT_TRUE(pos.has_value()) << c.preset;
    EXPECT_EQ(*pos, (fw::PhysicalPosition{c.x, c.y})) << c.preset;
  }
}

TEST(PillPlacement, ScaleFactorTwo) {
  auto m = monitor("Retina", 0, 0, 3024, 1964, 2.0);
  EXPECT_EQ(preset_position(m, "top-right"), (fw::PhysicalPosition{2536, 8}));
  EXPECT_EQ(preset_position(m, "bottom-center"), (fw::PhysicalPosition{1272, 1676}));
  // Fractional scales truncate toward zero: g=trunc(4*1.5)=6, PW=360, PH=210.
  auto f = monitor("F", 0, 0, 2000, 1000, 1.5);
  EXPECT_EQ(preset_position(f, "bottom-right"), (fw::PhysicalPosition{2000 - 360 - 6, 1000 - 210 - 6}));
}

TEST(PillPlacement, PointerOnARightEdgeBelongsToTheNextDisplay) {
  auto d = two_displays(1920, 10);  // exactly fx + fw of display A
  auto pos = compute_pill_position(d, "top-left");
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (fw::PhysicalPosition{1924, 4}));
}

TEST(PillPlacement, SizeMatchWhenPositionsDisagree) {
  FakeDisplay d;
  d.mouse = {{100, 100}};
  d.screen_list = {{0, 0, 1920, 1080}};
  // Both monitors report x far from the screen's 0 but a matching size; the
  // first one in the monitor order wins.
  d.monitor_list = std::vector<fw::Monitor>{monitor("first", 50, 0, 1925, 1085), monitor("second", 60, 0, 1920, 1080)};
  log::ScopedCapture cap;
  auto pos = compute_pill_position(d, "top-left");
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (fw::PhysicalPosition{54, 4}));
  ASSERT_TRUE(cap.contains("monitor_matched_size_fallback"));
  EXPECT_FALSE(cap.contains("monitor_matched_position_width"));
}

TEST(PillPlacement, Fallbacks) {
  auto a = monitor("A", 0, 0, 1920, 1080);
  auto cur = monitor("current", 1920, 0, 1280, 1024);
  struct Case {
    const char* name;
    std::optional<std::pair<double, double>> mouse;
    bool monitors_fail;
    std::optional<fw::Monitor> current;
    std::optional<fw::Monitor> primary;
    std::optional<fw::PhysicalPosition> expected;
    std::vector<const char*> records;
  };
  const Case cases[] = {
      {"pointer off every display", {{-500, -500}}, false, cur, a, fw::PhysicalPosition{1920 + 4, 4},
       {"monitor_not_found_cursor", "monitor_fallback_current"}},
      {"pointer unknown", std::nullopt, false, std::nullopt, a, fw::PhysicalPosition{4, 4},
       {"monitor_fallback_current", "monitor_fallback_primary"}},
      {"monitor list fails", {{10, 10}}, true, cur, a, fw::PhysicalPosition{1920 + 4, 4}, {"monitor_fallback_current"}},
      {"nothing known", {{-1, -1}}, false, std::nullopt, std::nullopt, std::nullopt,
       {"monitor_fallback_primary", "monitor_not_found"}},
  };
  for (const auto& c : cases) {
    FakeDisplay d;
    d.mouse = c.mouse;
    d.screen_list = {{0, 0, 1920, 1080}};
    if (c.monitors_fail)
      d.monitor_list = std::unexpected(std::string("no display"));
    else
      d.monitor_list = std::vector<fw::Monitor>{a};
    d.current = c.current;
    d.primary = c.primary;
    log::ScopedCapture cap;
    EXPECT_EQ(compute_pill_position(d, "top-left"), c.expected) << c.name;
    for (const char* r : c.records) EXPECT_TRUE(cap.contains(r)) << c.name << ": " << r;
    if (c.monitors_fail) {
      EXPECT_FALSE(cap.contains("monitor_not_found_cursor")) << c.name;
    }
  }
}

TEST(PillVisibility, ModeAndRecordingFlags) {
  struct Case {
    const char* mode;
    bool recording, transcribing;
    VisibilityAction expected;
  };
  const Case cases[] = {
      {"never", false, false, VisibilityAction::Hide},
      {"never", true, false, VisibilityAction::Hide},
      {"when_recording", false, false, VisibilityAction::Leave},
      {"when_recording", true, false, VisibilityAction::Show},
      {"when_recording", false, true, VisibilityAction::Show},
      {"always", false, false, VisibilityAction::Show},
      {"always", true, true, VisibilityAction::Show},
      {"Never", false, false, VisibilityAction::Show},  // unknown modes count as always
      {"", false, false, VisibilityAction::Show},
  };
  for (const auto& c : cases)
    EXPECT_EQ(visibility_action(c.mode, c.recording, c.transcribing), c.expected)
        << c.mode << " " << c.recording << " " << c.transcribing;
}

TEST(PillVisibility, WithoutApplicationStateNothingIsQueued) {
  log::ScopedCapture cap;
  update_pill_visibility();
  EXPECT_TRUE(cap.contains("update_pill_visibility_app_state_not_available"));
  EXPECT_FALSE(cap.contains("update_pill_visibility_state"));
}

}  // namespace
}  // namespace murmex::pill
