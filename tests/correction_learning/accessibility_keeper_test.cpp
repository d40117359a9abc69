// The keeper's bookkeeping against a scripted switch; the real session bus
// is exercised in the browser and Qt tests.
#include "correction_learning/accessibility_keeper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "support/temp_dir.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;

struct ScriptedSwitch : AccessibilitySwitch {
  std::optional<bool> enabled = false;  // nothing: no bus
  bool screen_reader = false;
  bool refuse_set = false;
  int sets = 0;
  std::expected<bool, std::string> is_enabled() override {
    if (!enabled) return std::unexpected(std::string("no session bus"));
    return *enabled;
  }
  std::expected<void, std::string> set_enabled(bool on) override {
    if (!enabled || refuse_set) return std::unexpected(std::string("refused"));
    ++sets;
    enabled = on;
    return {};
  }
  std::expected<bool, std::string> screen_reader_enabled() override {
    if (!enabled) return std::unexpected(std::string("no session bus"));
    return screen_reader;
  }
};

class Keeper : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedSwitch> sw = std::make_shared<ScriptedSwitch>();
  test::TempDir dir;
  fs::path marker = dir / "correction-learning" / "accessibility-enabled";
  bool marked() const { return fs::exists(marker); }
};

TEST_F(Keeper, TurnsTheSwitchOnWhileLearningAndGivesItBack) {
  AccessibilityKeeper k(sw, marker);
  k.hold();
  EXPECT_EQ(sw->enabled, true);
  EXPECT_TRUE(k.holding());
  EXPECT_TRUE(marked());
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  k.hold();  // a second "on" changes nothing
  EXPECT_EQ(sw->sets, 1);
  k.release();
  EXPECT_EQ(sw->enabled, false);
  EXPECT_FALSE(k.holding());
  EXPECT_FALSE(marked());
  k.release();  // quitting after learning was switched off
  EXPECT_EQ(sw->sets, 2);
}

TEST_F(Keeper, ASwitchThatWasAlreadyOnIsLeftAlone) {
  sw->enabled = true;
  AccessibilityKeeper k(sw, marker);
  k.hold();
  k.release();
  EXPECT_EQ(sw->enabled, true);
  EXPECT_EQ(sw->sets, 0);
  EXPECT_FALSE(marked());
}

// A killed run left the switch on and its marker behind.
TEST_F(Keeper, TheNextStartGivesBackWhatAKilledRunTurnedOn) {
  {
    AccessibilityKeeper killed(sw, marker);
    killed.hold();
  }
  ASSERT_TRUE(marked());
  ASSERT_EQ(sw->enabled, true);

  AccessibilityKeeper learning_off(sw, marker);
  learning_off.release();
  EXPECT_EQ(sw->enabled, false);
  EXPECT_FALSE(marked());

  {
    AccessibilityKeeper killed(sw, marker);
    killed.hold();
  }
  AccessibilityKeeper learning_on(sw, marker);
  learning_on.hold();  // sees "on", but it is still ours to give back
  EXPECT_TRUE(learning_on.holding());
  learning_on.release();
  EXPECT_EQ(sw->enabled, false);
  EXPECT_FALSE(marked());
}

TEST_F(Keeper, AScreenReaderKeepsTheSwitchOn) {
  AccessibilityKeeper k(sw, marker);
  k.hold();
  sw->screen_reader = true;
  k.release();
  EXPECT_EQ(sw->enabled, true);
  EXPECT_FALSE(marked());
}

TEST_F(Keeper, FailuresLeaveNothingHalfDone) {
  sw->enabled = std::nullopt;  // no bus: nothing is held or marked
  AccessibilityKeeper k(sw, marker);
  k.hold();
  EXPECT_FALSE(k.holding());
  EXPECT_FALSE(marked());

  sw->enabled = false;
  sw->refuse_set = true;  // the launcher refuses: no marker left behind
  k.hold();
  EXPECT_FALSE(k.holding());
  EXPECT_FALSE(marked());

  sw->refuse_set = false;
  k.hold();
  sw->refuse_set = true;  // cannot give it back now: the marker stays for the next start
  k.release();
  EXPECT_TRUE(marked());
  sw->refuse_set = false;
  AccessibilityKeeper next(sw, marker);
  next.release();
  EXPECT_EQ(sw->enabled, false);
  EXPECT_FALSE(marked());
}

// Something at the marker's path that we did not write there is not a
// marker: a user's own "on" stays on, and the thing stays where it is.
TEST_F(Keeper, OnlyAFileOfOursAtTheMarkerCounts) {
  const std::vector<std::pair<const char*, std::function<void()>>> things = {
      {"an empty directory", [&] { fs::create_directories(marker); }},
      {"a directory with a file",
       [&] {
         fs::create_directories(marker);
         test::write_file(marker / "kept", "x");
       }},
      {"a link to a file",
       [&] {
         fs::create_directories(marker.parent_path());
         test::write_file(dir / "elsewhere", "off\n");
         fs::create_symlink(dir / "elsewhere", marker);
       }},
  };
  for (const auto& [what, make] : things) {
    SCOPED_TRACE(what);
    fs::remove_all(marker);
    make();
    sw->enabled = true;  // the user's own
    sw->sets = 0;
    AccessibilityKeeper k(sw, marker);
    k.hold();
    EXPECT_FALSE(k.holding());
    k.release();
    EXPECT_EQ(sw->enabled, true);
    EXPECT_EQ(sw->sets, 0);
    std::error_code ec;
    EXPECT_NE(fs::symlink_status(marker, ec).type(), fs::file_type::not_found);
  }
}

}  // namespace
}  // namespace murmex
