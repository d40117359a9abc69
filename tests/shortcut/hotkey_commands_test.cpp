/*
 * Sends the hotkey commands through the dispatcher to a manager with a live owner thread, over
 * fake permissions and runners. An accepted change must reach the manager's registry, the settings
 * file and the "settings-changed" event; a refused one must leave them as they were. The fixture
 * starts the manager and registers two profiles before it installs the manager globally, where the
 * commands find it. Captures are played through the fake runner's event sender, and since the
 * owner thread handles those events, a test waits for "hotkey-captured" before it asks for the
 * result.
 */
#include "commands/hotkey.h"

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "fakes.h"
#include "shortcut/hotkey_codec.h"
#include "state/settings_file.h"
#include "state/settings_json.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex::commands {
namespace {

using namespace std::chrono_literals;
using shortcut::test::FakePermissions;
using shortcut::test::FakePlatform;
using shortcut::test::RecordingRecorder;
using shortcut::test::ScopedSink;

// Builds the profile as the commands receive it. A missing template is sent as an explicit null,
// so the key is present in both cases.
Json profile_json(std::string hotkey, std::string mode, std::optional<std::string> tmpl) {
  return Json{{"hotkey", hotkey},
              {"trigger_mode", mode},
              {"action", {{"Record", {{"polish_template_id", tmpl ? Json(*tmpl) : Json(nullptr)}}}}}};
}

class HotkeyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members are built before SetUp runs, so the temporary home is already in place when the
    // paths are reset.
    AppPaths::reset_for_tests();
    register_hotkey_commands();
    state = std::make_shared<AppState>();
    // The last dependency, the clock that the owner tests move by hand, is left empty here.
    manager = shortcut::ShortcutManager::create({platform, permissions, {}});
    ASSERT_TRUE(manager->start({state, std::make_shared<RecordingRecorder>(state)}));
    // Registered with the manager directly, not by command, so the settings keep their defaults,
    // no file is written and no event is sent. The tests count on that when they check for the
    // absence of changes.
    ASSERT_TRUE(manager->register_profile("dictate", ShortcutProfile::default_dictate()));
    ASSERT_TRUE(manager->register_profile("riff", ShortcutProfile::default_riff()));
    shortcut::install_shortcut_manager(manager);
  }
  void TearDown() override {
    // Uninstalled so that commands run by a later test cannot reach this manager.
    shortcut::install_shortcut_manager(nullptr);
    AppPaths::reset_for_tests();
  }

  Result call(std::string_view name, Json args = Json::object()) {
    // Stays in place if the command does not reply, which turns silence into a readable failure.
    // The callback writes to this local, so the helper suits commands that answer before dispatch
    // returns.
    Result result = std::unexpected(std::string("no answer"));
    dispatch(state, name, std::move(args), [&](Result r) { result = std::move(r); });
    return result;
  }
  std::string error_of(std::string_view name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    return r ? std::string("(ok)") : r.error();
  }
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    // The registry belongs to the owner thread and is read there. run_on_owner must finish before
    // it returns, since the lambda fills a local vector. The tests expect the entries in order of
    // id.
    manager->run_on_owner([&](shortcut::OwnerCore& core) {
      for (const auto& [id, p] : core.registry()) out.push_back(id + "=" + p.hotkey);
    });
    return out;
  }
  ShortcutProfilesMap saved_profiles() {
    // Read back from disk and not from `state`, so a change that was made in memory but not saved
    // is noticed.
    auto text = test::read_file(get_settings_path());
    auto settings = from_json_text<AppSettings>(text);
    // An ASSERT returns without a value and cannot be used in a function that returns one, so
    // failure is noted here and an empty map is handed back.
    EXPECT_TRUE(settings.has_value());
    return settings ? settings->shortcut_profiles : ShortcutProfilesMap{};
  }

  // Members are built from top to bottom: the scoped home needs the directory's path and the
  // platform needs the permissions. In reverse order the fixture drops its manager first, while
  // the sink and the home still exist.
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  ScopedSink sink;
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>(true);
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(permissions);
  std::shared_ptr<AppState> state;
  std::shared_ptr<shortcut::ShortcutManager> manager;
};

TEST_F(HotkeyCommandsTest, RefusalsComeBeforeAnyChange) {
  // Conflicts are found on canonical text: "command + /" becomes "Cmd+Slash", which dictate holds,
  // and "alt+slash" becomes "Opt+Slash", which riff holds. Profile keys are compared exactly, so
  // "Dictate" is unknown.
  const std::pair<Json, std::string> cases[] = {
      {{{"key", "riff"}, {"profile", profile_json("Opt+R", "toggle", std::nullopt)}}, "riff_template_cannot_be_null"},
      {{{"key", "dictate"}, {"profile", profile_json("Cmd+D", "hold", "filler")}}, "cannot_update_dictate_template"},
      {{{"key", "Dictate"}, {"profile", profile_json("Cmd+D", "hold", std::nullopt)}}, "unknown_profile_key: Dictate"},
      {{{"key", "custom"}, {"profile", profile_json("command + /", "toggle", std::nullopt)}}, "hotkey_conflict:dictate"},
      {{{"key", "dictate"}, {"profile", profile_json("alt+slash", "hold", std::nullopt)}}, "hotkey_conflict:riff"},
      {{{"key", "dictate"}, {"profile", profile_json("Cmd+A+B", "hold", std::nullopt)}},
       "Multiple keys not supported. Use modifiers + single key."},
      // A bare key that types something would be taken from every application.
      {{{"key", "dictate"}, {"profile", profile_json("Return", "hold", std::nullopt)}}, std::string(shortcut::kErrSingleKey)},
      {{{"key", "riff"}, {"profile", profile_json("a", "toggle", "filler")}}, std::string(shortcut::kErrSingleKey)},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(error_of("update_shortcut_profile", args), error) << args.dump();
  // Registry, settings in memory, file and event are checked in turn. No file existed beforehand,
  // so its absence proves that nothing was saved.
  EXPECT_EQ(registered(), (std::vector<std::string>{"dictate=Cmd+Slash", "riff=Opt+Slash"}));
  EXPECT_EQ(state->settings.lock()->shortcut_profiles, ShortcutProfilesMap{});
  EXPECT_FALSE(std::filesystem::exists(get_settings_path()));
  EXPECT_TRUE(sink->named("settings-changed").empty());

  // A profile without its required keys is refused by the argument check.
  EXPECT_NE(error_of("update_shortcut_profile", {{"key", "dictate"}, {"profile", {{"hotkey", "Cmd+D"}}}}), "(ok)");
}

// Keys that type nothing may stand alone, as may modifier-only hotkeys.
TEST_F(HotkeyCommandsTest, FunctionKeysAndModifierOnlyHotkeysStandAlone) {
  ASSERT_TRUE(call("update_shortcut_profile", {{"key", "dictate"}, {"profile", profile_json("f13", "hold", std::nullopt)}}));
  ASSERT_TRUE(call("update_shortcut_profile", {{"key", "riff"}, {"profile", profile_json("Fn", "toggle", "filler")}}));
  ASSERT_TRUE(call("create_custom_profile", {{"profile", profile_json("CmdRight", "toggle", std::nullopt)}}));
  EXPECT_EQ(registered(), (std::vector<std::string>{"custom=CmdRight", "dictate=F13", "riff=Fn"}));
  EXPECT_EQ(error_of("update_shortcut_profile", {{"key", "custom"}, {"profile", profile_json("Space", "toggle", std::nullopt)}}),
            shortcut::kErrSingleKey);
}

TEST_F(HotkeyCommandsTest, UpdateRegistersSavesAndAnnouncesTheCanonicalHotkey) {
  ASSERT_TRUE(call("update_shortcut_profile",
                   {{"key", "dictate"}, {"profile", profile_json("ctrl + shift + d", "double_tap", std::nullopt)}}));
  EXPECT_EQ(registered(), (std::vector<std::string>{"dictate=Ctrl+Shift+D", "riff=Opt+Slash"}));
  const auto saved = saved_profiles();
  EXPECT_EQ(saved.dictate.hotkey, "Ctrl+Shift+D");
  EXPECT_EQ(saved.dictate.trigger_mode, TriggerMode::DoubleTap);
  const auto changed = sink->named("settings-changed");
  // A single event also shows that the registrations in SetUp announced nothing.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["shortcut_profiles"]["dictate"]["hotkey"], "Ctrl+Shift+D");

  // Its own hotkey is no conflict.
  ASSERT_TRUE(call("update_shortcut_profile",
                   {{"key", "dictate"}, {"profile", profile_json("Ctrl+Shift+D", "hold", std::nullopt)}}));

  // An empty hotkey unregisters the profile and is stored as such.
  ASSERT_TRUE(call("update_shortcut_profile", {{"key", "riff"}, {"profile", profile_json("", "toggle", "filler")}}));
  EXPECT_EQ(registered(), std::vector<std::string>{"dictate=Ctrl+Shift+D"});
  EXPECT_EQ(saved_profiles().riff.hotkey, "");

  auto profiles = call("get_shortcut_profiles");
  ASSERT_TRUE(profiles);
  // Losing its hotkey does not cost the profile its template. Comparing the dumped text fixes the
  // nested "Record" form of the action as well.
  EXPECT_EQ((*profiles)["riff"]["action"].dump(), R"({"Record":{"polish_template_id":"filler"}})");
  // A custom profile that does not exist is left out of the answer, not sent as null.
  EXPECT_FALSE(profiles->contains("custom"));
}

TEST_F(HotkeyCommandsTest, CustomProfileLifecycle) {
  EXPECT_EQ(error_of("delete_custom_profile"), "custom_profile_not_found");
  ASSERT_TRUE(call("create_custom_profile", {{"profile", profile_json("", "toggle", std::nullopt)}}));
  // Whether the custom profile exists is judged by the settings, not the registry: with its empty
  // hotkey it is unregistered, yet a second create is refused.
  EXPECT_EQ(error_of("create_custom_profile", {{"profile", profile_json("F5", "toggle", std::nullopt)}}),
            "custom_profile_already_exists");
  ASSERT_TRUE(saved_profiles().custom.has_value());
  EXPECT_EQ(registered(), (std::vector<std::string>{"dictate=Cmd+Slash", "riff=Opt+Slash"}));

  ASSERT_TRUE(call("update_shortcut_profile", {{"key", "custom"}, {"profile", profile_json("f5", "toggle", "filler")}}));
  EXPECT_EQ(saved_profiles().custom->hotkey, "F5");
  EXPECT_EQ(error_of("update_shortcut_profile", {{"key", "riff"}, {"profile", profile_json("F5", "toggle", "filler")}}),
            "hotkey_conflict:custom");

  ASSERT_TRUE(call("delete_custom_profile"));
  EXPECT_FALSE(saved_profiles().custom.has_value());
  EXPECT_EQ(registered(), (std::vector<std::string>{"dictate=Cmd+Slash", "riff=Opt+Slash"}));
  EXPECT_EQ(error_of("delete_custom_profile"), "custom_profile_not_found");

  // Updating "custom" when there is none creates it.
  ASSERT_TRUE(call("update_shortcut_profile", {{"key", "custom"}, {"profile", profile_json("F6", "hold", std::nullopt)}}));
  EXPECT_EQ(saved_profiles().custom->hotkey, "F6");
  // One event for the create, the update, the delete and the update that created it again. The
  // four refused calls in between add none.
  EXPECT_EQ(sink->named("settings-changed").size(), 4u);
}

TEST_F(HotkeyCommandsTest, CaptureStoresTheHotkeyWithTheProfilesModeAndNoTemplate) {
  // The two commands report an unknown profile under different codes, and a caller that compares
  // them must know both.
  EXPECT_EQ(error_of("stop_hotkey_capture", {{"profileKey", "nope"}}), "invalid_profile_key: nope");
  EXPECT_EQ(error_of("start_hotkey_capture", {{"profileKey", "nope"}}), "unknown_profile_key: nope");
  EXPECT_EQ(error_of("stop_hotkey_capture", {{"profileKey", "dictate"}}), "no_hotkey_captured");

  // Written straight into the settings to give dictate a mode and a template that differ from what
  // the capture should leave: the mode survives, the template does not. The temporary lock ends
  // with the statement, before a command needs the settings.
  state->settings.lock()->shortcut_profiles.dictate = ShortcutProfile{"Cmd+Slash", TriggerMode::Toggle, {"stale"}};
  ASSERT_TRUE(call("start_hotkey_capture", {{"profileKey", "dictate"}}));
  EXPECT_NE(error_of("start_hotkey_capture", {{"profileKey", "dictate"}}).find("already in progress"),
            std::string::npos);
  const auto runner = platform->started.back();
  runner.events.send(shortcut::CapturePressed{shortcut::PressedModifier{"CmdLeft"}});
  runner.events.send(shortcut::CapturePressed{shortcut::PressedKey{"K"}});
  // The release completes the sequence; until then the presses are just collected.
  runner.events.send(shortcut::CaptureReleased{});
  ASSERT_TRUE(sink->wait_for("hotkey-captured", 10s));
  // Peeking leaves the captured hotkey in place, so the stop below still receives it.
  EXPECT_EQ(call("peek_hotkey_capture").value_or(Json()), "CmdLeft+K");

  auto stopped = call("stop_hotkey_capture", {{"profileKey", "dictate"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "CmdLeft+K");
  const auto saved = saved_profiles().dictate;
  EXPECT_EQ(saved.hotkey, "CmdLeft+K");
  EXPECT_EQ(saved.trigger_mode, TriggerMode::Toggle);
  EXPECT_EQ(saved.action.polish_template_id, std::nullopt);
  EXPECT_EQ(registered(), (std::vector<std::string>{"dictate=CmdLeft+K", "riff=Opt+Slash"}));

  ASSERT_TRUE(call("cancel_hotkey_capture"));
  // The fallback "?" keeps an error apart from a successful null answer.
  EXPECT_EQ(call("peek_hotkey_capture").value_or(Json("?")), Json(nullptr));
}

TEST_F(HotkeyCommandsTest, CapturedHotkeyOfAnotherProfileIsAConflict) {
  ASSERT_TRUE(call("start_hotkey_capture", {{"profileKey", "custom"}}));
  // This copy of the sender serves both captures below, because the main runner stays mounted
  // between them.
  const auto runner = platform->started.back();
  runner.events.send(shortcut::CapturePressed{shortcut::PressedModifier{"OptLeft"}});
  runner.events.send(shortcut::CapturePressed{shortcut::PressedKey{"Slash"}});
  runner.events.send(shortcut::CaptureReleased{});
  ASSERT_TRUE(sink->wait_for("hotkey-captured", 10s));
  // "OptLeft+Slash" differs from riff's "Opt+Slash": sides make a new hotkey.
  auto stopped = call("stop_hotkey_capture", {{"profileKey", "custom"}});
  ASSERT_TRUE(stopped) << stopped.error();
  const auto custom = saved_profiles().custom;
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->trigger_mode, TriggerMode::Toggle);  // created by the capture

  ASSERT_TRUE(call("start_hotkey_capture", {{"profileKey", "dictate"}}));
  runner.events.send(shortcut::CapturePressed{shortcut::PressedModifier{"OptLeft"}});
  runner.events.send(shortcut::CapturePressed{shortcut::PressedKey{"Slash"}});
  runner.events.send(shortcut::CaptureReleased{});
  // The first capture's event is still in the sink, so the wait must ask for two.
  ASSERT_TRUE(sink->wait_for("hotkey-captured", 10s, 2));
  // "OptLeft+Slash" now belongs to custom, so the text that was accepted a moment ago is refused
  // for dictate.
  EXPECT_EQ(error_of("stop_hotkey_capture", {{"profileKey", "dictate"}}), "hotkey_conflict:custom");
}

TEST(HotkeyCommandsWithoutManager, AnswerNotAvailable) {
  register_hotkey_commands();
  shortcut::install_shortcut_manager(nullptr);
  auto state = std::make_shared<AppState>();
  auto call = [&](std::string_view name, Json args) {
    Result result = std::unexpected(std::string("no answer"));
    dispatch(state, name, std::move(args), [&](Result r) { result = std::move(r); });
    return result;
  };
  // The start and stop commands spell this error differently, with blanks and with underscores.
  // Both spellings are pinned.
  EXPECT_EQ(call("start_hotkey_capture", {{"profileKey", "dictate"}}).error(), "shortcut manager not available");
  EXPECT_EQ(call("stop_hotkey_capture", {{"profileKey", "dictate"}}).error(), "shortcut_manager_not_available");
  EXPECT_EQ(call("update_shortcut_profile", {{"key", "dictate"}, {"profile", profile_json("F2", "hold", std::nullopt)}})
                .error(),
            "shortcut manager not available");
  EXPECT_EQ(call("create_custom_profile", {{"profile", profile_json("", "hold", std::nullopt)}}).error(),
            "shortcut manager not available");
  EXPECT_EQ(call("delete_custom_profile", Json::object()).error(), "shortcut manager not available");
  // Cancelling and peeking answer null without a manager, as there is no capture to end or show.
  // The fallback "?" would reveal an error.
  EXPECT_EQ(call("cancel_hotkey_capture", Json::object()).value_or(Json("?")), Json(nullptr));
  EXPECT_EQ(call("peek_hotkey_capture", Json::object()).value_or(Json("?")), Json(nullptr));
  // The profiles can be read without a manager, so a settings view still has something to show.
  EXPECT_TRUE(call("get_shortcut_profiles", Json::object()).has_value());
}

}  // namespace
}  // namespace murmex::commands
