/*
 * Checks how the settings record travels between memory and settings.json: loading, migrating
 * older forms, salvaging files with unreadable values, and saving. The file tests put text at the
 * settings path inside a temporary home, call load_settings_from_disk, and compare the returned
 * record, the log events, the startup notices and the files left in the directory. The text tests
 * call parse_settings_text directly and touch no disk. Startup notices outlive a single test, so
 * tests that count them clear them first, and the path lookup is reset around each fixture test.
 */
#include "state/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "logging/log.h"
#include "state/app_state.h"
#include "state/settings_json.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "utils/startup_notices.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using Json = SettingsJson;

// Gives each test its own home directory. The members are built before SetUp runs, so the first
// path lookup after the reset already resolves below the temporary home, and the reset in TearDown
// keeps that path from reaching the next test.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::reset_for_tests(); }
  void TearDown() override { AppPaths::reset_for_tests(); }

  fs::path path() const { return get_settings_path(); }
  void put(const std::string& text) { test::write_file(path(), text); }
  // Files beside settings.json other than itself.
  std::vector<fs::path> others() const {
    // The directory has to exist by now, since directory_iterator throws on a missing one.
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(path().parent_path()))
      if (e.path() != path()) out.push_back(e.path());
    return out;
  }

  // The order of these two matters: scoped is initialised from home.path(), and being destroyed
  // first it lets go of the home before the directory is removed.
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
};

// The exact text expected for a default record. Changing a default, adding a setting or altering
// the output format means updating this data file too.
std::string golden_default() { return test::read_file(std::string(MURMEX_TEST_DATA_DIR) + "/settings/default_settings.json"); }

TEST_F(SettingsFileTest, FreshDataDirectoryLoadsDefaultsAndSavesGolden) {
  EXPECT_EQ(path(), home / ".local/share/murmex/settings.json");
  log::ScopedCapture cap;
  AppState state;
  *state.settings.lock() = load_settings_from_disk();
  ASSERT_NE(cap.find("settings_not_found"), nullptr);
  EXPECT_EQ(cap.find("settings_not_found")->fields.at(0).value, log::dbg(path()).text);
  // Loading with no file present only returns defaults; the file first appears with the save
  // below.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(state.settings.copy(), AppSettings::defaults());

  ASSERT_TRUE(save_settings_internal(state));
  EXPECT_TRUE(cap.contains("settings_saved_to_disk"));
  EXPECT_EQ(test::read_file(path()), golden_default());
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(others().empty());
}

// Saving replaces a file that was readable by others with a private one and
// leaves no temporary file behind.
TEST_F(SettingsFileTest, SaveKeepsFilePrivateAndReplacesWhole) {
  // The old content is long on purpose: if a shorter record were written over it without replacing
  // the whole, the leftover spaces and braces would follow the new text and the read below would
  // fail.
  put(std::string(5000, ' ') + "{}");
  fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  AppState state;
  state.settings.lock()->model = "whisper-small";
  ASSERT_TRUE(save_settings_internal(state));
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto back = from_json_text<AppSettings>(test::read_file(path()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->model, "whisper-small");
  EXPECT_TRUE(others().empty());
}

TEST_F(SettingsFileTest, SaveFailureReturnsSystemMessageAndKeepsRecord) {
  // The data directory's parent is a regular file: nothing can be created.
  test::write_file(home / ".local/share", "not a directory");
  AppState state;
  // A value changed from the default, so the last check can tell a kept record from one that was
  // reset by the failed save.
  state.settings.lock()->vad_enabled = true;
  log::ScopedCapture cap;
  auto r = save_settings_internal(state);
  ASSERT_FALSE(r);
  // Creating the directory below a regular file fails with ENOTDIR, and the caller receives the
  // system's own wording for it.
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_FALSE(cap.contains("settings_saved_to_disk"));
  EXPECT_TRUE(state.settings.copy().vad_enabled);
}

// An expected log event. Only the listed fields are compared, so an empty map asks merely that the
// event occurred.
struct Event {
  std::string name;
  std::map<std::string, std::string> fields;  // subset that must match
};

// One file text with everything its load must cause. Outcome picks the checks made on the
// directory afterwards: Rewritten means migrated in place with no copy, Untouched means the same
// bytes as before, and MovedAside means the file was renamed and no settings.json remains. The
// events are a minimum; others may occur without failing the case.
struct LoadCase {
  const char* name;
  std::string file;
  // PartlyReset: the file is kept aside and what read well written in its place.
  enum Outcome { Rewritten, Untouched, MovedAside, PartlyReset } outcome;
  std::vector<Event> events;
  // Because it starts from the defaults, a case spells out only what differs from them.
  std::function<void(AppSettings&)> expect;  // applied to the default record
  std::vector<std::string> gone_keys = {};   // absent from the rewritten file
};

ShortcutProfile profile(const char* hotkey, TriggerMode m, std::optional<std::string> t = std::nullopt) {
  return ShortcutProfile{hotkey, m, ShortcutAction::record(std::move(t))};
}

const char* kDictate = R"({"hotkey":"Cmd+Slash","action":{"Record":{"polish_template_id":null}}})";
const char* kRiffEmpty = R"({"hotkey":"","action":{"Record":{"polish_template_id":"filler"}}})";

// Builds a file with both named profiles but no trigger_mode in either, so every file made here
// needs at least that gap filled and is rewritten. The rest is a list of further members without
// outer braces; when it is empty no comma is added, which keeps the JSON valid.
std::string with_profiles(const std::string& rest) {
  return std::string(R"({"shortcut_profiles":{"dictate":)") + kDictate + R"(,"riff":)" + kRiffEmpty + "}" +
         (rest.empty() ? "" : "," + rest) + "}";
}

TEST_F(SettingsFileTest, LoadMigratesLegacyFiles) {
  using enum TriggerMode;
  // Logged when a file lacks window_context_enabled. Cases that are not about this member set it
  // to true in their text or simply leave the event out of their list.
  const Event ctx_added{"window_context_enabled_migrated-missing_added_true", {}};
  // The rest of a good file: a key and templates that must survive any one bad member.
  const std::string kGoodRest =
      R"("theme_mode":"dark","cloud_polish_configs":{"openai":{"api_key":"secret-kept-2"}},)"
      R"("polish_custom_templates":[{"id":"user_1","name":"A","system_prompt":"a"},)"
      R"({"id":"user_2","name":"B","system_prompt":"b"}]})";
  const auto good_rest_kept = [](AppSettings& s) {
    s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
    s.theme_mode = "dark";
    s.cloud_polish_configs["openai"].api_key = "secret-kept-2";
    s.polish_custom_templates = {{"user_1", "A", "a"}, {"user_2", "B", "b"}};
  };
  // The order-keeping parser took seconds over as many members in one object.
  const auto members = [](int n) {
    // For n = 3 this gives {"theme_mode":"dark","zz":{"k0":0,"k1":0,"k2":0}}. The member limit
    // concerns the inner object; the outer one has just two members.
    std::string text = R"({"theme_mode":"dark","zz":{)";
    for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}}";
  };
  const std::vector<LoadCase> cases = {
      {"empty object",
       "{}",
       LoadCase::Rewritten,
       {{"shortcut_profiles_migrated-from_hotkey", {{"hotkey", "Shift+Space"}}}, ctx_added},
       [](AppSettings& s) {
         // A file without profiles counts as an older one, so dictation gets Shift+Space and not
         // the Cmd+Slash of a default record. The same three profiles return below wherever
         // shortcut_profiles is missing or unusable.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
       }},
      {"json null", "null", LoadCase::Rewritten, {ctx_added}, [](AppSettings& s) {
         // A file holding just null loads like an empty object and is not treated as broken.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
       }},
      {"legacy hotkey and Toggle mode",
       R"({"hotkey":"Cmd+Slash","recording_mode":"Toggle","polish_enabled":true,"polish_selected_template":"x"})",
       LoadCase::Rewritten,
       {{"shortcut_profiles_migrated-from_hotkey", {{"hotkey", "Cmd+Slash"}}}},
       [](AppSettings& s) {
         // The recording mode is matched whatever its case and sets the trigger mode of the
         // migrated profile, while the stored text keeps its capital letter.
         s.recording_mode = "Toggle";
         s.shortcut_profiles = {profile("Cmd+Slash", Toggle), profile("", Toggle, "filler"), std::nullopt};
       },
       {"hotkey", "polish_enabled", "polish_selected_template"}},
      {"array profiles, riff hotkey moves to refinement",
       R"({"shortcut_profiles":[{"hotkey":"Cmd+Slash"},
           {"hotkey":"Opt+Slash","trigger_mode":"hold","action":{"Record":{"polish_template_id":"user_t"}}}],
          "window_context_enabled":true})",
       LoadCase::Rewritten,
       {{"shortcut_profiles_migrated-array_to_map", {}},
        {"riff_hotkey_migrated_to_refinement_enabled", {{"old_riff_hotkey", "Opt+Slash"}}}},
       [](AppSettings& s) {
         // The first array entry becomes dictate and the second riff. Since refinement_enabled is
         // missing, the riff hotkey Opt+Slash is turned into that switch: the hotkey is emptied,
         // its hold mode becomes Toggle, and only the template user_t survives.
         s.shortcut_profiles = {profile("Cmd+Slash", Hold), profile("", Toggle, "user_t"), std::nullopt};
         s.refinement_enabled = true;
       }},
      {"array of four with recording mode",
       R"({"shortcut_profiles":[{"hotkey":"A"},{"hotkey":"B"},{"hotkey":"C"},{"hotkey":"D"}],
          "recording_mode":"toggle","refinement_enabled":false,"window_context_enabled":true})",
       LoadCase::Rewritten,
       {{"shortcut_profiles_migrated-array_to_map", {}}},
       [](AppSettings& s) {
         // Here refinement_enabled is present, even though false, so B keeps its hotkey. The old
         // recording mode applies to all three profiles, B receives the filler template, C gets
         // none, and the fourth entry has no slot and is dropped.
         s.recording_mode = "toggle";
         s.shortcut_profiles = {profile("A", Toggle), profile("B", Toggle, "filler"), profile("C", Toggle)};
       }},
      {"empty array",
       R"({"shortcut_profiles":[],"window_context_enabled":true})",
       LoadCase::Rewritten,
       {{"shortcut_profiles_migrated-array_to_map", {}}},
       [](AppSettings& s) {
         // An array with no entries yields the same profiles as a file without the member.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
       }},
      {"profiles without trigger mode, recording mode hold",
       with_profiles(R"("recording_mode":"hold","window_context_enabled":true)"),
       LoadCase::Rewritten,
       {},
       [](AppSettings& s) {
         // A recording mode in the file fills the missing trigger mode of both profiles. The next
         // case shows what happens without one: dictate falls back to Hold and riff to Toggle.
         s.shortcut_profiles = {profile("Cmd+Slash", Hold), profile("", Hold, "filler"), std::nullopt};
       }},
      {"profiles without trigger mode, no recording mode",
       with_profiles(R"("window_context_enabled":true)"),
       LoadCase::Rewritten,
       {},
       [](AppSettings& s) {
         s.shortcut_profiles = {profile("Cmd+Slash", Hold), profile("", Toggle, "filler"), std::nullopt};
       }},
      {"legacy cloud_stt merges into existing providers",
       with_profiles(R"("window_context_enabled":true,
          "cloud_stt":{"provider_type":"volcengine","enabled":true,"api_key":"sk-legacy-secret","app_id":"app"},
          "cloud_stt_configs":{"elevenlabs":{"provider_type":"elevenlabs","api_key":"el-key"}})"),
       LoadCase::Rewritten,
       {{"cloud_stt_migrated-per_provider_format", {{"enabled", "true"}, {"provider", "volcengine-streaming"}}}},
       [](AppSettings& s) {
         // Only riff is set because the Cmd+Slash profile from the file equals the default dictate
         // profile. The same holds for the other cases built with with_profiles.
         s.shortcut_profiles.riff = profile("", Toggle, "filler");
         s.cloud_stt_enabled = true;
         // The old provider name volcengine is renamed on the way, and the new id must appear
         // alike in the active provider, the map key and the entry's own type.
         s.active_cloud_stt_provider = "volcengine-streaming";
         s.cloud_stt_configs["volcengine-streaming"] =
             CloudSttConfig{true, "volcengine-streaming", "sk-legacy-secret", "app", "", "", ""};
         s.cloud_stt_configs["elevenlabs"] = CloudSttConfig{false, "elevenlabs", "el-key", "", "", "", ""};
       },
       {"cloud_stt"}},
      {"legacy cloud_stt keeps an existing entry of its provider",
       with_profiles(R"("window_context_enabled":true,
          "cloud_stt":{"provider_type":"aliyun-stream","api_key":"old"},
          "cloud_stt_configs":{"aliyun-stream":{"provider_type":"aliyun-stream","api_key":"new"}})"),
       LoadCase::Rewritten,
       {{"cloud_stt_migrated-per_provider_format", {{"enabled", "false"}, {"provider", "aliyun-stream"}}}},
       [](AppSettings& s) {
         s.shortcut_profiles.riff = profile("", Toggle, "filler");
         // The old block still chooses the active provider, but the key "new" already stored for
         // it wins over "old". A missing enabled counts as false.
         s.active_cloud_stt_provider = "aliyun-stream";
         s.cloud_stt_configs["aliyun-stream"] = CloudSttConfig{false, "aliyun-stream", "new", "", "", "", ""};
       }},
      {"legacy cloud_polish without provider",
       with_profiles(R"("window_context_enabled":true,
          "cloud_polish":{"enabled":true,"api_key":"pk","model":"m","enable_thinking":true})"),
       LoadCase::Rewritten,
       {{"cloud_polish_migrated-per_provider_format", {{"enabled", "true"}, {"provider", "anthropic"}}}},
       [](AppSettings& s) {
         s.shortcut_profiles.riff = profile("", Toggle, "filler");
         // The old block's enabled flag goes both to the overall switch and to the entry. With no
         // provider named, the entry is filed under a fixed default id.
         s.cloud_polish_enabled = true;
         s.cloud_polish_configs["anthropic"] = CloudProviderConfig{true, "anthropic", "pk", "", "m", true, false};
       },
       {"cloud_polish"}},
      {"unreadable legacy cloud_stt is left and ignored",
       with_profiles(R"("window_context_enabled":true,"cloud_stt":"x")"),
       LoadCase::Rewritten,  // only for the missing trigger modes
       {},
       [](AppSettings& s) { s.shortcut_profiles.riff = profile("", Toggle, "filler"); }},
      {"unknown model",
       with_profiles(R"("window_context_enabled":true,"model":"whisper-giant","stt_engine":"sensevoice")"),
       LoadCase::Rewritten,
       {{"model_name_reset_to_default", {{"old", "whisper-giant"}, {"new", "whisper-base"}}}},
       [](AppSettings& s) { s.shortcut_profiles.riff = profile("", Toggle, "filler"); }},
      {"window context false is kept",
       to_compact_json([] {
         // The text is compact while a save writes the indented form, so even a rewrite that
         // changed no value would show in the byte comparison for Untouched.
         AppSettings s;
         s.window_context_enabled = false;
         s.shortcut_profiles.riff.hotkey = "";
         return s;
       }()),
       LoadCase::Untouched,
       {},
       [](AppSettings& s) {
         s.window_context_enabled = false;
         s.shortcut_profiles.riff.hotkey = "";
       }},
      {"current file with riff hotkey and refinement present",
       to_compact_json(AppSettings::defaults()),
       LoadCase::Untouched,
       {},
       [](AppSettings&) {}},
      {"duplicate key keeps the last value",
       with_profiles(R"("window_context_enabled":true,"model":"whisper-base","model":"whisper-small")"),
       LoadCase::Rewritten,
       {},
       [](AppSettings& s) {
         // Repeated names are no error: the later model replaces the earlier one and nothing is
         // reported as reset.
         s.shortcut_profiles.riff = profile("", Toggle, "filler");
         s.model = "whisper-small";
       }},
      {"5.0 for an integer", R"({"idle_unload_minutes":5.0,"theme_mode":"dark"})", LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable", {{"reset", "idle_unload_minutes"}}}}, [](AppSettings& s) {
         // An integer setting refuses a number written with a fraction, even 5.0. Only that
         // setting returns to its default, and the normal migration still runs on what is left,
         // hence the Shift+Space profile.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
         s.theme_mode = "dark";
       }},
      {"u8 out of range", R"({"pill_size":256})", LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable", {{"reset", "pill_size"}}}}, [](AppSettings& s) {
         // 256 is one more than an 8-bit value can hold; it is refused rather than wrapped round
         // to 0.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
       }},
      {"profiles without riff", R"({"shortcut_profiles":{"dictate":{"hotkey":"A","action":{"Record":{}}}}})",
       LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable", {{"error", "missing field `riff`"}, {"reset", "shortcut_profiles"}}}},
       [](AppSettings& s) { s.shortcut_profiles.dictate = profile("A", Hold); }},
      {"a provider entry keeps its key past a bad field",
       with_profiles(R"("window_context_enabled":true,"cloud_stt_configs":{"elevenlabs":)"
                     R"({"api_key":"secret-stays-1234","enabled":"yes"},"aliyun-stream":7})"),
       LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable",
         {{"reset", "cloud_stt_configs.elevenlabs.enabled, cloud_stt_configs.aliyun-stream"}}}},
       [](AppSettings& s) {
         // The two entries fail at different depths. In the first only enabled is bad, so its key
         // survives beside a default flag; the second is the number 7 and not an object, so the
         // whole entry goes.
         s.shortcut_profiles.riff = profile("", Toggle, "filler");
         CloudSttConfig c;
         c.api_key = "secret-stays-1234";
         s.cloud_stt_configs["elevenlabs"] = c;
       }},
      // Values the JSON parser cannot take at all cost only themselves.
      {"a number beyond a double",
       R"({"pill_size":1e400,"theme_mode":"dark","cloud_polish_configs":{"openai":{"api_key":"secret-kept-1"}}})",
       LoadCase::PartlyReset, {{"settings_parse_failed-kept_readable", {{"reset", "pill_size"}}}},
       [](AppSettings& s) {
         // 1e400 is above the largest double, about 1.8e308, so the parser itself rejects it. The
         // members on either side must still read.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
         s.theme_mode = "dark";
         s.cloud_polish_configs["openai"].api_key = "secret-kept-1";
       }},
      {"a byte that is not UTF-8 in one template's prompt",
       with_profiles(R"("window_context_enabled":true,"custom_dictionary":"Kubernetes","polish_custom_templates":[)"
                     R"({"id":"user_1","name":"Kept","system_prompt":"fine"},)"
                     "{\"id\":\"user_2\",\"name\":\"Bad\",\"system_prompt\":\"caf\xe9\"},"
                     R"({"id":"user_3","name":"Also kept","system_prompt":"\u00e9"}])"),
       LoadCase::PartlyReset, {{"settings_parse_failed-kept_readable", {{"reset", "polish_custom_templates[1]"}}}},
       [](AppSettings& s) {
         // A template with an unreadable prompt is dropped whole, and the index in the reset name
         // counts from zero in the file's array. The third template spells the same letter as a
         // JSON escape, which reads normally and becomes UTF-8.
         s.shortcut_profiles.riff = profile("", Toggle, "filler");
         s.custom_dictionary = "Kubernetes";
         s.polish_custom_templates = {{"user_1", "Kept", "fine"}, {"user_3", "Also kept", "\u00e9"}};
       }},
      // A provider whose id does not read is dropped and named, never kept
      // under a made-up id that nothing uses.
      {"a key that is not UTF-8, a bad escape in one key and a provider id that is not UTF-8",
       "{\"x\xff\":1,\"theme_mode\":\"dark\",\"cloud_stt_configs\":{\"elevenlabs\":{\"api_key\":\"\\ud800\","
       "\"model\":\"m\"},\"eleven\xfflabs\":{\"api_key\":\"secret-dropped-1\"}}}",
       LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable",
         {{"reset", "x\uFFFD, cloud_stt_configs.elevenlabs.api_key, cloud_stt_configs.eleven\uFFFDlabs"}}}},
       [](AppSettings& s) {
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
         s.theme_mode = "dark";
         s.cloud_stt_configs["elevenlabs"].model = "m";
       }},
      // A name that does not read costs its member only, even as the first
      // member of an otherwise good file.
      {"a name that is not UTF-8 first in a good file", "{\"zz\xff\":1," + kGoodRest, LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable", {{"reset", "zz\uFFFD"}}}}, good_rest_kept},
      {"a name with a bad escape first in a good file", "{\"zz\\q\":1," + kGoodRest, LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable", {{"reset", "zz\uFFFD"}}}}, good_rest_kept},
      {"a provider id that is not UTF-8 first in a good file",
       "{\"cloud_stt_configs\":{\"open\xff\":{\"api_key\":\"secret-dropped-2\"}}," + kGoodRest,
       LoadCase::PartlyReset, {{"settings_parse_failed-kept_readable", {{"reset", "cloud_stt_configs.open\uFFFD"}}}},
       good_rest_kept},
      {"profiles of no known form", R"({"shortcut_profiles":"Ctrl+X","theme_mode":"dark"})", LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable", {{"reset", "shortcut_profiles"}}}}, [](AppSettings& s) {
         // The unusable string is reset first, after which the file counts as having no profiles
         // at all.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
         s.theme_mode = "dark";
       }},
      // What update_settings refuses is not taken from the file either.
      {"values the setting rules refuse",
       R"({"pill_size":9,"pill_background_color":"red","local_polish_runtime":)"
       R"({"base_url":"http://127.0.0.1:9/v1","server_command":"bin/evil"}})",
       LoadCase::PartlyReset,
       {{"settings_parse_failed-kept_readable",
         {{"reset", "pill_size, pill_background_color, local_polish_runtime.server_command"}}}},
       [](AppSettings& s) {
         // The value 9 fits the type of pill_size, unlike the 256 above, but breaks the setting's
         // own rule. In the nested object only server_command is refused and the base_url next to
         // it is kept.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
         s.local_polish_runtime.base_url = "http://127.0.0.1:9/v1";
       }},
      {"truncated text", R"({"model":"whisper-base",)", LoadCase::MovedAside, {{"settings_parse_failed", {}}},
       [](AppSettings&) {}},
      {"80,000 members in one object", members(80000), LoadCase::MovedAside,
       {{"settings_parse_failed", {{"error", "an object holds more than 10000 members"}}}},
       [](AppSettings&) {}},
      {"10,000 members in one object", members(10000), LoadCase::Rewritten,
       {{"shortcut_profiles_migrated-from_hotkey", {}}},
       [](AppSettings& s) {
         // Exactly 10,000 members is still accepted; the limit refuses only more than that. The
         // unknown member zz is read without complaint but does not reach the rewritten file.
         s.shortcut_profiles = {profile("Shift+Space", Hold), profile("", Toggle, "filler"), std::nullopt};
         s.theme_mode = "dark";
       },
       {"zz"}},
      {"top-level array", "[]", LoadCase::MovedAside,
       {{"settings_parse_failed", {{"error", "expected a JSON object at the top level, found an array"}}}},
       [](AppSettings&) {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies set aside by the previous case would otherwise be counted among this one's files.
    fs::remove_all(home / ".local/share/murmex");
    put(c.file);
    log::ScopedCapture cap;
    AppSettings loaded = load_settings_from_disk();

    AppSettings want;
    c.expect(want);
    EXPECT_EQ(loaded, want);

    for (const auto& e : c.events) {
      const log::Record* r = cap.find(e.name);
      ASSERT_NE(r, nullptr) << e.name;
      for (const auto& [k, v] : e.fields) {
        bool found = false;
        // Fields are looked up by name, in any position, so new ones can be added to an event
        // without breaking the table.
        for (const auto& f : r->fields) found |= f.name == k && f.value == v;
        EXPECT_TRUE(found) << e.name << " lacks " << k << "=" << v;
      }
    }
    // Many of the keys in the table contain the word "secret", so this searches each record,
    // expected or not, for a leaked value.
    for (const auto& r : cap.records()) {
      for (const auto& f : r.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos) << r.message;
    }

    switch (c.outcome) {
      case LoadCase::Rewritten: {
        ASSERT_NE(cap.find("settings_loaded-migrated"), nullptr);
        // Read by position: the second field of this event has to stay the migrated flag.
        EXPECT_EQ(cap.find("settings_loaded-migrated")->fields.at(1).value, "true");
        std::string written = test::read_file(path());
        auto back = from_json_text<AppSettings>(written);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, want);
        Json j = Json::parse(written);
        // The number of top-level members in a full record. It has to change when a setting is
        // added or removed, and it also shows that the rewrite writes out all settings and not
        // only those the file had.
        EXPECT_EQ(j.size(), 45u);
        for (const auto& k : c.gone_keys) EXPECT_FALSE(j.contains(k)) << k;
        // With two or more speech providers their order in the text may differ between the loaded
        // record and the expected one, so those cases rely on the record comparison above.
        if (want.cloud_stt_configs.size() < 2) {
          EXPECT_EQ(written, to_pretty_json(want));
        }
        // A migration loses nothing the program reads, so no copy is kept, and the save leaves no
        // temporary file either.
        EXPECT_TRUE(others().empty());
        break;
      }
      case LoadCase::Untouched:
        ASSERT_NE(cap.find("settings_loaded-migrated"), nullptr);
        EXPECT_EQ(cap.find("settings_loaded-migrated")->fields.at(1).value, "false");
        EXPECT_EQ(test::read_file(path()), c.file);
        break;
      case LoadCase::PartlyReset: {
        auto rest = others();
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_TRUE(rest[0].filename().string().starts_with("settings.json.bad-")) << rest[0];
        // The copy holds the original bytes, unreadable values included, so a user can still
        // recover what was reset. The file in its place must read without any repair.
        EXPECT_EQ(test::read_file(rest[0]), c.file);
        auto back = from_json_text<AppSettings>(test::read_file(path()));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, want);
        break;
      }
      case LoadCase::MovedAside: {
        // Nothing could be read, so no load is announced and settings.json is absent until the
        // next save. The record returned is the plain default, without the Shift+Space migration.
        EXPECT_FALSE(cap.contains("settings_loaded-migrated"));
        EXPECT_FALSE(fs::exists(path()));
        auto rest = others();
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_TRUE(rest[0].filename().string().starts_with("settings.json.bad-")) << rest[0];
        EXPECT_EQ(test::read_file(rest[0]), c.file);
        ASSERT_NE(cap.find("settings_moved_aside"), nullptr);
        EXPECT_EQ(cap.find("settings_moved_aside")->level, log::Level::Warn);
        break;
      }
    }
  }
}

// Members whose name or value the parser refuses are left out wherever they
// stand in their object; the rest of the object reads, and each is named
// once, shown safely and cut short.
TEST(SettingsTextTest, MembersThatDoNotReadAreLeftOutAlone) {
  // theme shows whether the good member survived; a text without one expects the default,
  // "system".
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> reset;
    std::string theme = "dark";
  };
  // A name this long is cut for display to 39 characters and an ellipsis, 40 in all.
  const std::string long_name(300, 'n');
  // Each bad byte or escape in a name shows as one U+FFFD, and so does a control character. When a
  // member's name is unreadable, bad values nested inside it are not listed separately. An array
  // keeps its length, with null for a bad element, so that the indices of later ones stay true.
  const std::vector<Case> cases = {
      {"last member", "{\"theme_mode\":\"dark\",\"zz\xff\":1}", {"zz\uFFFD"}},
      {"only members", "{\"a\xff\":1,\"b\":1e999}", {"a\uFFFD", "b"}, "system"},
      {"between members, its value nested and unreadable too",
       "{\"a\":1, \"zz\xff\" : {\"b\":[1e999,\"\xfe\"],\"c\\q\":2} ,\"theme_mode\":\"dark\"}", {"zz\uFFFD"}},
      {"two alike", "{\"zz\xff\":1,\"zz\xfe\":[],\"theme_mode\":\"dark\"}", {"zz\uFFFD", "zz\uFFFD"}},
      {"a lone surrogate and a control character", "{\"a\\ud800\\u0001\xff\":1,\"theme_mode\":\"dark\"}",
       {"a\uFFFD\uFFFD\uFFFD"}},
      {"a long name", "{\"" + long_name + "\xff\":1,\"theme_mode\":\"dark\"}",
       {std::string(39, 'n') + "\u2026"}},
      {"in an array the element stays, null", "{\"zz\":[1,1e999,{\"y\xff\":2}],\"theme_mode\":\"dark\"}",
       {"zz[1]", "zz[2].y\uFFFD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_settings_text(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->salvaged);
    EXPECT_EQ(parsed->reset, c.reset);
    // No case has more unreadable values than the list holds, so nothing may be left to the count.
    EXPECT_EQ(parsed->reset_more, 0u);
    EXPECT_EQ(parsed->settings.theme_mode, c.theme);
  }
}

// What is written reads back to the same text, whatever order the file gave
// its providers in (the second save used to swap them).
TEST(SettingsTextTest, AWrittenRecordIsWrittenAlikeWhenReadBack) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"two speech providers", R"({"cloud_stt_configs":{"eles":{"api_key":"k"},"elevenlabs":{"api_key":"j"}}})"},
      {"the same, the other way round",
       R"({"cloud_stt_configs":{"elevenlabs":{"api_key":"j"},"eles":{"api_key":"k"}}})"},
      {"three polish providers",
       R"({"cloud_polish_configs":{"openai":{"model":"a"},"anthropic":{"model":"b"},"x":{"model":"c"}}})"},
      // Found by the fuzz target: one provider mended, the other whole.
      {"one provider mended",
       "{\"zz\xff\":1,\"cloud_stt_configs\":{\"eles\":{\"api_key\":\"k\",\"enabled\":1e999},"
       "\"elevenlabs\":{\"api_key\":\"\\ud800\",\"model\":\"m\"}}}"},
  };
  // Holds the text written for the first case, which the case named "the same" must match although
  // its providers are in the opposite order. That pair therefore has to stay in the table in this
  // sequence.
  std::string first_written;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto parsed = parse_settings_text(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const std::string written = to_pretty_json(parsed->settings);
    auto again = parse_settings_text(written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(to_pretty_json(again->settings), written);
    if (first_written.empty()) first_written = written;
    else if (std::string_view(name).starts_with("the same")) EXPECT_EQ(written, first_written);
  }
}

// However many values of a file do not read, the notice names a few and
// counts the rest, and the work stays in proportion to the file (these took
// half a minute and gigabytes when each carried its whole path and was
// looked for among all the others).
TEST_F(SettingsFileTest, ManyUnreadableValuesAreCountedNotListed) {
  // The readable part of both files, placed after the bad values, so it survives only if parsing
  // gets past all of them. Its last brace closes the whole file.
  const std::string rest = R"("theme_mode":"dark","cloud_polish_configs":{"openai":{"api_key":"secret-kept-3"}}})";
  std::string wide = R"({"zz":[)";
  for (int i = 0; i < 80000; ++i) wide += i ? ",1e999" : "1e999";
  wide += "]," + rest;
  // 200 objects deep, each name 2,000 bytes, around 1,000 values.
  const std::string name = "\"" + std::string(2000, 'n') + "\"";
  // The path to each value is about 200 times 2,000, or 400,000 bytes long, so 1,000 full paths
  // would come to some 400 MB. The 200 closing braces below match the objects opened here.
  std::string deep = "{";
  for (int i = 0; i < 200; ++i) deep += name + ":{";
  deep += R"("v":[)";
  for (int i = 0; i < 1000; ++i) deep += i ? ",1e999" : "1e999";
  deep += "]" + std::string(200, '}') + "," + rest;

  struct Case {
    const char* name;
    std::string file;
    std::string detail_end;
  };
  const Case cases[] = {
      {"80,000 in one array", wide, "zz[4] and 79995 more"},
      {"1,000 under long names", deep, "\u2026 and 995 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / ".local/share/murmex");
    put(c.file);
    // Notices add up across loads, and the count below must belong to this case alone.
    startup_notices::clear_for_tests();
    const AppSettings loaded = load_settings_from_disk();
    EXPECT_EQ(loaded.theme_mode, "dark");
    EXPECT_EQ(loaded.cloud_polish_configs.at("openai").api_key, "secret-kept-3");
    auto notices = startup_notices::all();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "settings_partly_reset");
    // The notice points to the copy that was set aside, not to the repaired settings.json.
    EXPECT_EQ(test::read_file(notices[0].path), c.file);
    // Five names, each cut short, and a count.
    const std::string& detail = notices[0].detail;
    EXPECT_LT(detail.size(), 2000u);
    // Five names are joined by four commas and the remainder is given as a number: 80,000 values
    // leave 79,995 unnamed, and 1,000 leave 995.
    EXPECT_EQ(std::count(detail.begin(), detail.end(), ','), 4) << detail.substr(0, 300);
    EXPECT_TRUE(detail.ends_with(c.detail_end)) << detail.substr(0, 300);
    auto back = from_json_text<AppSettings>(test::read_file(path()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, loaded);
  }
  startup_notices::clear_for_tests();
}

// A file that cannot be read at all is kept aside; the next save starts a
// fresh file instead of replacing it, and a second bad file gets its own name.
TEST_F(SettingsFileTest, UnreadableFilesAreNeverOverwritten) {
  // A directory at this path cannot be read as a file. It is moved aside as a whole, with its
  // content, and the path is then free for the next file.
  fs::create_directories(path());  // a directory where the file should be
  test::write_file(path() / "inner", "keep");
  log::ScopedCapture cap;
  EXPECT_EQ(load_settings_from_disk(), AppSettings::defaults());
  EXPECT_TRUE(cap.contains("settings_read_failed"));
  ASSERT_EQ(others().size(), 1u);
  EXPECT_EQ(test::read_file(others()[0] / "inner"), "keep");

  put("{broken");
  EXPECT_EQ(load_settings_from_disk(), AppSettings::defaults());
  // The two loads may fall within the same second, so the second copy needs a name of its own even
  // then; otherwise it would take the place of the first.
  ASSERT_EQ(others().size(), 2u);

  AppState state;
  ASSERT_TRUE(save_settings_internal(state));
  EXPECT_EQ(test::read_file(path()), golden_default());
  // The save creates a new settings.json and touches neither of the copies.
  EXPECT_EQ(others().size(), 2u);
}

// Settings kept on another disk through a link: read, and written through
// the link so that the link stays; a link that leads nowhere is left alone.
TEST_F(SettingsFileTest, ALinkedFileIsReadAndWrittenThrough) {
  test::TempDir elsewhere;
  const fs::path real = elsewhere / "settings.json";
  AppSettings mine;
  mine.theme_mode = "dark";
  test::write_file(real, to_pretty_json(mine));
  // The link can only be created once its own directory exists.
  fs::create_directories(path().parent_path());
  fs::create_symlink(real, path());

  AppState state;
  *state.settings.lock() = load_settings_from_disk();
  EXPECT_EQ(state.settings.copy().theme_mode, "dark");
  state.settings.lock()->language = "de";
  ASSERT_TRUE(save_settings_internal(state));
  // symlink_status looks at the link itself and not at its target. A save that renamed a new file
  // over this path would leave a regular file here and the linked one out of date.
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path())));
  EXPECT_EQ(from_json_text<AppSettings>(test::read_file(real))->language, "de");
  EXPECT_TRUE(others().empty());

  // The other disk is gone: defaults, a notice, and no save replaces the link.
  fs::remove(real);
  startup_notices::clear_for_tests();
  EXPECT_EQ(load_settings_from_disk(), AppSettings::defaults());
  auto notices = startup_notices::all();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "settings_set_aside");
  // The path is empty because nothing was moved: the link stays where it is and there is no copy
  // to point to.
  EXPECT_EQ(notices[0].path, "");
  // The save has to fail rather than create a new target or put a file in place of the link, so
  // that the settings come back when the disk does.
  EXPECT_FALSE(save_settings_internal(state));
  EXPECT_EQ(fs::read_symlink(path()), real);
  EXPECT_TRUE(others().empty());
  EXPECT_FALSE(fs::exists(real));
  startup_notices::clear_for_tests();
}

// A file that is bad at every start keeps only the newest few copies; other
// files whose names merely look alike stay.
TEST_F(SettingsFileTest, OnlyTheNewestCopiesSetAsideAreKept) {
  fs::create_directories(path().parent_path());
  const fs::path dir = path().parent_path();
  // These names share the prefix but do not end in a plain time stamp: one has a word instead, the
  // others have something after the stamp.
  const std::vector<fs::path> unrelated = {dir / "settings.json.bad-notes", dir / "settings.json.bad-20200101T000000Z.txt",
                                           dir / "settings.json.bad-20200101T000000Z-old"};
  for (const auto& p : unrelated) test::write_file(p, "mine");
  // Its name has the exact form of a copy and the oldest stamp, so it would be the first to go if
  // directories were pruned as well.
  fs::create_directories(dir / "settings.json.bad-20000101T000000Z");  // a folder set aside once
  // Even starts write a number as theme_mode, which is partly reset; odd ones write broken text,
  // which is moved aside. Both kinds of copy count towards the same limit.
  for (int start = 0; start < 6; ++start) {
    // Half the starts find a broken file, half one bad value.
    put(start % 2 ? "{broken " + std::to_string(start) : R"({"theme_mode":)" + std::to_string(start) + "}");
    (void)load_settings_from_disk();
  }
  std::vector<std::string> copies;
  for (const auto& p : others()) {
    // Leaves out the folder too, as it cannot be read as a file.
    if (std::find(unrelated.begin(), unrelated.end(), p) == unrelated.end() && !fs::is_directory(p))
      copies.push_back(test::read_file(p));
  }
  std::sort(copies.begin(), copies.end());
  // Of starts 0 to 5 only the last three remain: 3, 4 and 5. Start 4 comes first because the texts
  // were sorted and a quotation mark sorts before the letter b.
  EXPECT_EQ(copies, (std::vector<std::string>{"{\"theme_mode\":4}", "{broken 3", "{broken 5"}));
  for (const auto& p : unrelated) EXPECT_EQ(test::read_file(p), "mine") << p;
  EXPECT_TRUE(fs::is_directory(dir / "settings.json.bad-20000101T000000Z"));
  startup_notices::clear_for_tests();
}

}  // namespace
}  // namespace murmex
