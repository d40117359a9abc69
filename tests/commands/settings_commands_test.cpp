/*
 * Exercises changing one setting at a time by key: what is accepted, how it is stored, which event
 * goes out and which other subsystems hear of it. The fixture gives each test a temporary home, a
 * fresh AppState, a sink that keeps emitted events and hooks that write a line of text instead of
 * touching the tray, shortcuts or engines. A test calls update_settings, then compares the record
 * in memory, the file on disk, the captured events and the recorded calls. Model loading finishes
 * in the background, so tests that expect it wait for its event or log entry before reading the
 * calls.
 */
#include "commands/settings/settings_commands.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/settings/effects.h"
#include "events/sink.h"
#include "logging/log.h"
#include "polish_engine/manager.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "state/settings_json.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex::commands::settings {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Keeps a copy of each emitted event in order of arrival. The mutex is needed because
// "model-loaded" comes from the background preload while the test thread is polling.
class CaptureSink : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
    return {};
  }
  // Returns copies in arrival order, so back() is the latest event of that name and the caller can
  // inspect the result after the lock is released.
  std::vector<std::pair<std::string, Json>> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// Records every call the settings commands make into other subsystems.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  // Hands over the recorded calls and leaves the log empty, so each check sees just what happened
  // since the previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }
};

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // Fixture members are built before SetUp runs, so the temporary home is already in place when
  // the paths are reset and the state is created.
  void SetUp() override {
    AppPaths::reset_for_tests();
    state_ = AppState::create();
    events::set_sink(sink_);
    settings_effects::reset();
    // The hooks are process-wide and capture this, so they must not outlive the fixture; TearDown
    // resets them before the members they write to are destroyed.
    settings_effects::update([this](settings_effects::Hooks& h) {
      h.set_provider = [this](AppState&, bool gpu) { calls_.add(std::string("set_provider ") + (gpu ? "1" : "0")); };
      h.clear_engine_cache = [this](AppState&) { calls_.add("clear_cache"); };
      // Other names give nullopt, which is how the model test gets a name with no known engine.
      h.engine_for_model = [](AppState&, std::string_view m) -> std::optional<std::string> {
        if (m == "sense-voice-small") return "sensevoice";
        if (m == "cloud") return "cloud";
        return std::nullopt;
      };
      // Records the call before deciding the outcome, so a failed load of "broken" still shows up
      // in the call log.
      h.load_model = [this](const std::shared_ptr<UnifiedEngineManager>&, std::string_view engine,
                            std::string_view model) -> std::expected<void, std::string> {
        calls_.add("load " + std::string(engine) + " " + std::string(model));
        if (model == "broken") return std::unexpected(std::string("load failed"));
        return {};
      };
      h.set_beep_enabled = [this](bool on) { calls_.add(std::string("beep ") + (on ? "1" : "0")); };
      h.position_pill = [this](std::string_view p) { calls_.add("position " + std::string(p)); };
      h.update_pill_visibility = [this] { calls_.add("pill_visibility"); };
      // Fails on purpose after recording the call, so that switching the tray on shows how a
      // hook's error is handled.
      h.show_tray = [this]() -> std::expected<void, std::string> {
        calls_.add("show_tray");
        return std::unexpected(std::string("no tray host"));
      };
      h.remove_tray = [this] { calls_.add("remove_tray"); };
      h.set_correction_learning_enabled = [this](bool on) {
        calls_.add(std::string("correction_learning ") + (on ? "1" : "0"));
      };
      h.set_autostart = [this](bool on) -> std::expected<void, std::string> {
        calls_.add(std::string("autostart ") + (on ? "1" : "0"));
        return {};
      };
      h.unregister_profile = [this](std::string_view id) -> std::expected<void, std::string> {
        calls_.add("unregister " + std::string(id));
        return {};
      };
      // Builds one line from id, hotkey, trigger mode and template presence, for example "register
      // dictate Ctrl+Alt+D hold no-template". The expected strings in the tests depend on this
      // exact spelling.
      h.register_profile = [this](std::string_view id, const ShortcutProfile& p) -> std::expected<void, std::string> {
        calls_.add("register " + std::string(id) + " " + p.hotkey + " " + std::string(trigger_mode_name(p.trigger_mode)) +
                   (p.action.polish_template_id ? " template" : " no-template"));
        return {};
      };
    });
  }
  void TearDown() override {
    settings_effects::reset();
    events::set_sink(nullptr);
    AppPaths::reset_for_tests();
  }

  fs::path settings_file() { return get_settings_path(); }

  // Waits for a background event (the preload), without a fixed sleep.
  bool wait_for_event(std::string_view name) {
    // Gives up after 600 polls of 50 ms, about 30 seconds. Events from the whole test count, so a
    // second wait for the same name returns at once if the first one already arrived.
    for (int i = 0; i < 600; ++i) {
      if (!sink_->named(name).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  test::TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order and this one takes its path
  // from dir_. Destruction runs in reverse, so the home is released before the directory object.
  test::ScopedHome home_{dir_.path()};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  Calls calls_;
};

// Runs the cases on one shared state, so later rows build on earlier ones. After each update the
// record in memory, the file and the latest event must agree.
TEST_F(SettingsCommandsTest, AcceptedChangeIsSavedAndAnnouncedWithTheWholeRecord) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"theme_mode", "dark"},
      {"vad_enabled", true},
      {"idle_unload_minutes", 4294967295u},
      {"cloud_stt_configs", Json::parse(R"({"elevenlabs":{"provider_type":"elevenlabs","api_key":"k"}})")},
      {"cloud_polish_configs", Json::parse(R"({"openai":{"provider_type":"openai","model":"gpt-4.1","verified":true}})")},
      {"hotkey", "F5"},
      {"shortcut_profiles",
       Json::parse(R"({"dictate":{"hotkey":"Cmd+K","action":{"Record":{"polish_template_id":null}}},
                       "riff":{"hotkey":"","trigger_mode":"toggle","action":{"Record":{"polish_template_id":"filler"}}}})")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(update_settings(*state_, c.key, c.value).has_value()) << c.key;
    auto record = get_settings(*state_);
    Json stored = to_json(record);
    // The file is parsed back into a record instead of being compared as text, so this check does
    // not depend on how the JSON is laid out.
    auto on_disk = from_json_text<AppSettings>(test::read_file(settings_file()));
    ASSERT_TRUE(on_disk.has_value()) << c.key;
    EXPECT_EQ(*on_disk, record) << c.key;
    auto changed = sink_->named("settings-changed");
    ASSERT_FALSE(changed.empty());
    // Comparing the dumps also compares key order, since ordered_json keeps keys in insertion
    // order.
    EXPECT_EQ(changed.back().second.dump(), stored.dump()) << c.key;
  }
  auto s = get_settings(*state_);
  EXPECT_EQ(s.theme_mode, "dark");
  EXPECT_TRUE(s.vad_enabled);
  // 4294967295 is 2^32 - 1, the largest value accepted; the refused cases below include the next
  // one up, 4294967296.
  EXPECT_EQ(s.idle_unload_minutes, 4294967295u);
  EXPECT_EQ(s.cloud_stt_configs.at("elevenlabs").api_key, "k");
  EXPECT_TRUE(s.cloud_polish_configs.at("openai").verified);
  // The "hotkey" row first set this to F5 through the dictate profile, then the
  // "shortcut_profiles" row replaced the whole map with one holding Cmd+K.
  EXPECT_EQ(s.shortcut_profiles.dictate.hotkey, "Cmd+K");
  // One event per accepted change: a duplicate would raise the count even if its payload were
  // right.
  EXPECT_EQ(sink_->named("settings-changed").size(), std::size(cases));
}

TEST_F(SettingsCommandsTest, RefusedValuesChangeNothing) {
  // An existing file at a full path but without execute permission, so its refusal cannot be put
  // down to a relative or missing path.
  const fs::path not_executable = dir_ / "llama-server";
  test::write_file(not_executable, "#!/bin/sh\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  // Keeps the base URL usable so that the server command alone decides the result.
  auto runtime_with = [](const std::string& command) {
    return Json{{"base_url", "http://127.0.0.1:8000/v1"}, {"server_command", command}};
  };
  // One accepted change first, so that there is a settings file whose bytes can be compared after
  // the refusals.
  ASSERT_TRUE(update_settings(*state_, "theme_mode", "light").has_value());
  const std::string before = test::read_file(settings_file());
  const AppSettings record = get_settings(*state_);
  // Counted after the accepted change, so that its own event is part of the baseline.
  const size_t events_before = sink_->events.size();
  struct Case {
    const char* key;
    Json value;
    const char* error_start;  // the error names the key and what it takes
  };
  // The rows mark the edges of each rule. Pill sizes 0 and 6 fail while 5 is accepted in the next
  // test; 3.0 and 5.0 fail because a JSON float is not taken as an integer, even when whole;
  // 18446744073709551615 is 2^64 - 1, which would turn into another number if narrowed before the
  // range check. The map holding just "dictate" gets the map error although its hotkey "A" would
  // fail too, so the shape is judged before the hotkeys.
  const Case cases[] = {
      {"polish_custom_templates", Json::array(), "Unknown setting key: polish_custom_templates"},
      {"Model", "whisper-small", "Unknown setting key: Model"},
      {"theme_mode", 5, "Invalid value for setting `theme_mode`: expected a string"},
      {"theme_mode", nullptr, "Invalid value for setting `theme_mode`: expected a string"},
      {"stay_in_tray", "yes", "Invalid value for setting `stay_in_tray`: expected a boolean"},
      {"pill_position", 3, "Invalid value for setting `pill_position`: expected a string"},
      {"hotkey", false, "Invalid value for setting `hotkey`: expected a string"},
      {"hotkey", "A", "Invalid value for setting `hotkey`: expected a hotkey with a modifier, or a function key"},
      {"hotkey", " return ", "Invalid value for setting `hotkey`: expected a hotkey with a modifier"},
      {"shortcut_profiles",
       Json::parse(R"({"dictate":{"hotkey":"Cmd+K","action":{"Record":{"polish_template_id":null}}},
                       "riff":{"hotkey":"Space","action":{"Record":{"polish_template_id":"filler"}}}})"),
       "Invalid value for setting `shortcut_profiles`: expected a hotkey with a modifier"},
      {"cloud_stt_configs", Json::array(), "Invalid value for setting `cloud_stt_configs`: expected an object"},
      {"cloud_stt_configs", Json::parse(R"({"elevenlabs":{"api_key":null}})"),
       "Invalid value for setting `cloud_stt_configs`: expected an object"},
      {"cloud_polish_configs", "anthropic", "Invalid value for setting `cloud_polish_configs`: expected an object"},
      {"local_polish_runtime", Json::parse(R"({"ready_timeout_secs":-1})"),
       "Invalid value for setting `local_polish_runtime`: expected a local polish runtime object"},
      {"shortcut_profiles", Json::parse(R"({"dictate":{"hotkey":"A","action":{"Record":{"polish_template_id":null}}}})"),
       "Invalid value for setting `shortcut_profiles`: expected a shortcut profile map"},
      {"idle_unload_minutes", 4294967296ull, "Invalid value for setting `idle_unload_minutes`"},
      {"idle_unload_minutes", -1, "Invalid value for setting `idle_unload_minutes`"},
      {"idle_unload_minutes", 5.0, "Invalid value for setting `idle_unload_minutes`"},
      {"pill_size", 0, "Invalid value for setting `pill_size`"},
      {"pill_size", 6, "Invalid value for setting `pill_size`"},
      {"pill_size", 3.0, "Invalid value for setting `pill_size`"},
      {"pill_size", 18446744073709551615ull, "Invalid value for setting `pill_size`"},
      {"pill_background_color", "#abc", "Invalid value for setting `pill_background_color`"},
      {"pill_background_color", "aabbcc", "Invalid value for setting `pill_background_color`"},
      {"pill_background_color", "#aabbcg", "Invalid value for setting `pill_background_color`"},
      {"pill_background_opacity", "0.5", "Invalid value for setting `pill_background_opacity`"},
      // The Polish tab's check holds for every writer of the setting.
      {"local_polish_runtime", runtime_with("bin/evil"),
       "Invalid value for setting `local_polish_runtime.server_command`: expected the full path of an executable "
       "server program (not_absolute)"},
      {"local_polish_runtime", runtime_with("/nonexistent/llama-server"),
       "Invalid value for setting `local_polish_runtime.server_command`"},
      {"local_polish_runtime", runtime_with(not_executable.string()),
       "Invalid value for setting `local_polish_runtime.server_command`"},
      {"local_polish_runtime", runtime_with(dir_.path().string()),
       "Invalid value for setting `local_polish_runtime.server_command`"},
  };
  // Capture starts after the accepted change above; otherwise that change could put
  // "settings_updated" in the log that must not contain it.
  log::ScopedCapture cap;
  for (const auto& c : cases) {
    auto r = update_settings(*state_, c.key, c.value);
    ASSERT_FALSE(r.has_value()) << c.key << " " << c.value.dump();
    // Compares the start of the message, so a row can give just the part that identifies the key
    // and the reason.
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_EQ(test::read_file(settings_file()), before);
  EXPECT_EQ(get_settings(*state_), record);
  EXPECT_EQ(sink_->events.size(), events_before);
  // The call log has not been emptied in this test, so this also shows that the theme change at
  // the top called no hook.
  EXPECT_TRUE(calls_.take().empty());
  // Unreadable maps are logged with the reader's message, never the value.
  const auto* parse_failed = cap.find("cloud_stt_configs_parse_failed");
  ASSERT_NE(parse_failed, nullptr);
  EXPECT_EQ(parse_failed->level, log::Level::Error);
  EXPECT_TRUE(cap.contains("local_polish_runtime_parse_failed"));
  EXPECT_FALSE(cap.contains("settings_updated"));
}

// Checks what ends up in the record when the accepted input is not stored literally, and that the
// hotkey is stored literally.
TEST_F(SettingsCommandsTest, StoredFormsOfClampedAndNormalisedValues) {
  struct Case {
    const char* key;
    Json value;
    // A predicate per row, because the rows look at fields of different types.
    std::function<bool(const AppSettings&)> check;
  };
  // The colour is trimmed and lowercased. Opacity is clamped to 0.2 through 1.0, so 0.05 becomes
  // 0.2 and 1.7 becomes 1.0; exact float comparison works because the result is the bound itself.
  // The integer 1 is accepted as an opacity, while the string "0.5" is refused above. " Cmd+Slash"
  // passes the hotkey check and keeps its leading space.
  const Case cases[] = {
      {"pill_background_color", "  #AaBbCc \t", [](const AppSettings& s) { return s.pill_background_color == "#aabbcc"; }},
      {"pill_background_opacity", 0.05, [](const AppSettings& s) { return s.pill_background_opacity == 0.2f; }},
      {"pill_background_opacity", 1.7, [](const AppSettings& s) { return s.pill_background_opacity == 1.0f; }},
      {"pill_background_opacity", 1, [](const AppSettings& s) { return s.pill_background_opacity == 1.0f; }},
      {"pill_size", 5, [](const AppSettings& s) { return s.pill_size == 5; }},
      {"hotkey", " Cmd+Slash", [](const AppSettings& s) { return s.shortcut_profiles.dictate.hotkey == " Cmd+Slash"; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(update_settings(*state_, c.key, c.value).has_value()) << c.key;
    EXPECT_TRUE(c.check(get_settings(*state_))) << c.key << " " << c.value.dump();
  }
}

// The rows run in order on one state, so their order matters: the second "beep_on_record" false
// makes no call because the first already stored it. Tray handling differs, as "stay_in_tray" true
// calls show_tray although it is on by default. A hotkey change must unregister the old binding
// before registering the new one.
TEST_F(SettingsCommandsTest, SideEffectsRunOnTheSubsystemsInterfaces) {
  struct Case {
    const char* key;
    Json value;
    std::vector<std::string> calls;
  };
  // Defaults: gpu on, beep on, model_resident on, stay_in_tray on, language "auto".
  const Case cases[] = {
      {"gpu_acceleration", true, {}},
      {"gpu_acceleration", false, {"set_provider 0", "clear_cache"}},
      {"stt_engine_language", "auto", {}},
      {"stt_engine_language", "de", {"clear_cache"}},
      {"beep_on_record", false, {"beep 0"}},
      {"beep_on_record", false, {}},
      {"model_resident", false, {"clear_cache"}},
      {"stay_in_tray", true, {"show_tray"}},
      {"stay_in_tray", false, {"remove_tray"}},
      {"auto_start", true, {"autostart 1"}},
      {"auto_start", false, {"autostart 0"}},
      {"correction_memory_enabled", true, {}},
      {"correction_memory_enabled", false, {"correction_learning 0"}},
      {"correction_memory_enabled", true, {"correction_learning 1"}},
      {"pill_position", "top-left", {"position top-left"}},
      {"pill_indicator_mode", "always", {"pill_visibility"}},
      {"hotkey", "Ctrl+Alt+D", {"unregister dictate", "register dictate Ctrl+Alt+D hold no-template"}},
      {"vad_enabled", true, {}},
  };
  log::ScopedCapture cap;
  for (const auto& c : cases) {
    ASSERT_TRUE(update_settings(*state_, c.key, c.value).has_value()) << c.key;
    // Comparing the full list catches extra calls and wrong order as well as missing ones, and
    // take() keeps one row's calls out of the next.
    EXPECT_EQ(calls_.take(), c.calls) << c.key << " " << c.value.dump();
  }
  // A tray that cannot be shown is logged, not returned.
  EXPECT_TRUE(cap.contains("tray_show_failed"));
  // Comes from the hotkey row, whose register hook succeeds.
  EXPECT_TRUE(cap.contains("shortcut_registered"));
}

TEST_F(SettingsCommandsTest, ModelChangeFollowsTheEngineAndPreloads) {
  ASSERT_TRUE(update_settings(*state_, "model", "sense-voice-small").has_value());
  EXPECT_EQ(get_settings(*state_).stt_engine, "sensevoice");
  // The event follows a successful load, so once it is seen the load line is already in the call
  // log and take() below cannot miss it.
  ASSERT_TRUE(wait_for_event("model-loaded"));
  EXPECT_EQ(sink_->named("model-loaded").back().second.dump(), R"({"model":"sense-voice-small"})");
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"clear_cache", "load sensevoice sense-voice-small"}));

  // The same name again: stored, no reload.
  ASSERT_TRUE(update_settings(*state_, "model", "sense-voice-small").has_value());
  EXPECT_TRUE(calls_.take().empty());

  // An unknown name keeps the engine and loads with the default engine type.
  log::ScopedCapture cap;
  // The update succeeds even though the load will fail: the preload runs after the setting is
  // stored, and its outcome does not reach the caller.
  ASSERT_TRUE(update_settings(*state_, "model", "broken").has_value());
  EXPECT_EQ(get_settings(*state_).model, "broken");
  EXPECT_EQ(get_settings(*state_).stt_engine, "sensevoice");
  // A failed load emits no event to wait for, so the log is polled instead, with the same limit of
  // about 30 seconds.
  for (int i = 0; i < 600 && !cap.contains("model_preload_failed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(cap.contains("model_preload_failed"));
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"clear_cache", "load whisper broken"}));
  // Still the single event from the first model; the failed load added none.
  EXPECT_EQ(sink_->named("model-loaded").size(), 1u);
}

TEST_F(SettingsCommandsTest, ResidentModelSwitchedOnIsPreloaded) {
  // The setting is on by default, so it has to be switched off first for the later switch to be a
  // change.
  ASSERT_TRUE(update_settings(*state_, "model_resident", false).has_value());
  // Drops the cache clearing caused by switching off, so that the "clear_cache" expected below
  // belongs to switching on.
  calls_.take();
  ASSERT_TRUE(update_settings(*state_, "model_resident", true).has_value());
  ASSERT_TRUE(wait_for_event("model-loaded"));
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"clear_cache", "load whisper whisper-base"}));
}

TEST_F(SettingsCommandsTest, LocalRuntimeIsReconfigured) {
  auto value = Json::parse(R"({"base_url":" http://127.0.0.1:9000/v1/ ","server_args_json":"[\"-c\",\"4096\"]"})");
  ASSERT_TRUE(update_settings(*state_, "local_polish_runtime", value).has_value());
  // The manager gets a tidied form of the record: spaces around the URL and its trailing slash are
  // gone, and the arguments, sent as a string holding a JSON array, are split into a list.
  auto config = state_->polish_manager->runtime_config();
  EXPECT_EQ(config.base_url, "http://127.0.0.1:9000/v1");
  EXPECT_EQ(config.server_args, (std::vector<std::string>{"-c", "4096"}));

  // An executable is taken by its full path; once stored, it is not checked
  // again when another field of the record changes (its disk may be away).
  ASSERT_TRUE(update_settings(*state_, "local_polish_runtime",
                              Json{{"base_url", "http://127.0.0.1:9000/v1"}, {"server_command", "/bin/true"}}));
  EXPECT_EQ(get_settings(*state_).local_polish_runtime.server_command, "/bin/true");
  // Writes straight into the shared record, because update_settings would refuse a path it cannot
  // find. The temporary from lock() ends with this statement, before update_settings is called
  // again.
  state_->settings.lock()->local_polish_runtime.server_command = "/mnt/away/llama-server";
  // Just the port changes, from 9000 to 9001; the command equals the stored one, which is what
  // lets it through.
  EXPECT_TRUE(update_settings(*state_, "local_polish_runtime",
                              Json{{"base_url", "http://127.0.0.1:9001/v1"}, {"server_command", "/mnt/away/llama-server"}}));
  // Puts a usable runtime back and keeps its configuration as the reference for the failed attempt
  // below.
  ASSERT_TRUE(update_settings(*state_, "local_polish_runtime", value).has_value());
  config = state_->polish_manager->runtime_config();

  // A record the server cannot use is stored, and the failure only logged.
  log::ScopedCapture cap;
  ASSERT_TRUE(update_settings(*state_, "local_polish_runtime", Json::parse(R"({"base_url":"  "})")).has_value());
  EXPECT_EQ(get_settings(*state_).local_polish_runtime.base_url, "  ");
  // The blank URL reaches the stored record but not the manager, which keeps running with its last
  // usable configuration.
  EXPECT_EQ(state_->polish_manager->runtime_config(), config);
  const auto* failed = cap.find("local_polish_runtime_configure_failed-settings_update");
  ASSERT_NE(failed, nullptr);
  // The log entry carries the reason in its first field; at(0) throws if the entry has no fields.
  EXPECT_EQ(failed->fields.at(0).value, "Local polish base URL is required");
}

TEST_F(SettingsCommandsTest, NoShortcutManagerIsLogged) {
  // Empties just these two hooks and leaves the others from SetUp in place; an empty hook stands
  // for having no shortcut manager. The new hotkey must still be stored.
  settings_effects::update([](settings_effects::Hooks& h) {
    h.register_profile = nullptr;
    h.unregister_profile = nullptr;
  });
  log::ScopedCapture cap;
  ASSERT_TRUE(update_settings(*state_, "hotkey", "Cmd+Slash").has_value());
  EXPECT_TRUE(cap.contains("shortcut_manager_not_available"));
  EXPECT_EQ(get_settings(*state_).shortcut_profiles.dictate.hotkey, "Cmd+Slash");
}

TEST_F(SettingsCommandsTest, FailedSaveLeavesTheRecordAsItWas) {
  // A directory where the file should be: every write fails.
  fs::create_directories(settings_file());
  // Turning GPU use off would call two hooks and send an event if the save worked. Finding neither
  // shows that the save comes first and that a failure there stops the rest and leaves the record
  // in memory unchanged.
  const AppSettings before = get_settings(*state_);
  auto r = update_settings(*state_, "gpu_acceleration", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(get_settings(*state_), before);
  EXPECT_TRUE(sink_->events.empty());
  EXPECT_TRUE(calls_.take().empty());
}

// Domain names are matched with case, so "IT" finds nothing. "general" is a subdomain and not a
// domain, so it gives an empty list too, without an error.
TEST(SubdomainsTest, ByExactDomain) {
  EXPECT_EQ(get_available_subdomains("it"),
            (std::vector<std::string>{"general", "security", "hardware", "software", "web", "ai"}));
  EXPECT_EQ(get_available_subdomains("legal").size(), 5u);
  EXPECT_EQ(get_available_subdomains("medical").front(), "general");
  EXPECT_TRUE(get_available_subdomains("IT").empty());
  EXPECT_TRUE(get_available_subdomains("general").empty());
}

// The size varies between machines and runs, so the test asks just for a value above zero.
TEST(ProcessMemoryTest, ReportsResidentSize) { EXPECT_GT(get_process_rss_mb(), 0u); }

}  // namespace
}  // namespace murmex::commands::settings
