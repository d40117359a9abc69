/*
 * Checks how the settings records turn into JSON and back, and which inputs the readers refuse.
 * Writing goes through to_json, then pretty or compact text. Reading starts either from text with
 * from_json_text or from an already parsed value with from_json, and the two differ on repeated
 * keys. Both return a result that holds either the record or an error text, so the tests test the
 * result first where a failure needs explaining. Expected records are mostly built by changing a
 * default one, which ties the reader's fill-in values to the defaults. The last test covers the
 * accessors on AppSettings itself.
 */
#include "state/settings_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace murmex {
namespace {

using Json = SettingsJson;

std::string golden_default() { return test::read_file(std::string(MURMEX_TEST_DATA_DIR) + "/settings/default_settings.json"); }

// The comparison covers the whole text, so a changed default, key order, indent or final newline
// fails here until the golden file is changed to match.
TEST(SettingsRecord, DefaultWrittenPrettyMatchesGolden) {
  EXPECT_EQ(to_pretty_json(AppSettings::defaults()), golden_default());
  EXPECT_EQ(default_polish_system_prompt().size(), 1220u);
  EXPECT_FALSE(default_polish_system_prompt().ends_with("\n"));

  Json j = to_json(AppSettings::defaults());
  ASSERT_EQ(j.size(), 45u);
  // Key order is part of the format because the array form reads fields by position. Checking the
  // first key, the last key and the count of 45 catches a field added at either end.
  EXPECT_EQ(j.begin().key(), "shortcut_profiles");
  EXPECT_EQ((--j.end()).key(), "refinement_enabled");
  EXPECT_EQ(to_compact_json(AppSettings::defaults()), j.dump());
}

// A record with every nested kind filled, written and read back.
TEST(SettingsRecord, RoundTripKeepsEveryField) {
  AppSettings s;
  s.shortcut_profiles.custom = ShortcutProfile{"Ctrl+K", TriggerMode::DoubleTap, ShortcutAction::record("user_1")};
  s.model = "whisper-small";
  // 4294967295, 255 and, further down, 18446744073709551615 are the largest u32, u8 and u64
  // values, so a reader that went through a narrower or signed type would lose them.
  s.idle_unload_minutes = 4294967295u;
  s.pill_size = 255;
  s.pill_background_opacity = 0.8f;
  s.window_context_enabled = false;
  s.cloud_stt_configs["aliyun-stream"] = CloudSttConfig{true, "aliyun-stream", "k1", "", "", "m", ""};
  s.cloud_stt_configs["elevenlabs"] = CloudSttConfig{false, "elevenlabs", "k2", "a", "b", "c", "en"};
  s.cloud_polish_configs["openai"] = CloudProviderConfig{true, "openai", "k3", "u", "gpt", true, true};
  s.local_polish_runtime.ready_timeout_secs = 18446744073709551615ull;
  // The quotes, the line break and the non-ASCII characters make the writer's escaping and the
  // reader's unescaping cancel out exactly.
  s.polish_custom_templates = {{"user_a", "A", "p\n\"q\""}, {"user_b", "B", "→ ，"}};

  std::string text = to_pretty_json(s);
  // The value is a float. Widened to double before printing, 0.8f would come out as
  // 0.800000011920929, so this pins the short form.
  EXPECT_NE(text.find("\"pill_background_opacity\": 0.8,"), std::string::npos);
  auto back = from_json_text<AppSettings>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // The second trip uses the compact writer and the reader that takes a parsed value, neither of
  // which the first trip touches.
  auto back2 = from_json<AppSettings>(Json::parse(to_compact_json(s)));
  ASSERT_TRUE(back2) << back2.error();
  EXPECT_EQ(*back2, s);
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* error;  // substring of the error; null: the read succeeds
  // Changes a default record into the one the read should give. The empty default suits failing
  // cases and inputs that leave the defaults as they are, such as an opacity of 1.
  std::function<void(AppSettings&)> expect = [](AppSettings&) {};
};

TEST(SettingsRecord, ReadCases) {
  // The number cases sit just past a limit: 256 for u8, 4294967296 for u32, 1e39 for a float that
  // ends near 3.4e38. 1e0 equals 1 but is refused for an integer field because of its exponent.
  // The truncated text has 9 characters, so the error points at column 10, just past its end.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", nullptr},
      {"one key", R"({"vad_enabled":true})", nullptr, [](AppSettings& s) { s.vad_enabled = true; }},
      {"unknown keys skipped", R"({"hotkey":"x","foo":{"a":[1,{}]},"vad_enabled":true})", nullptr,
       [](AppSettings& s) { s.vad_enabled = true; }},
      {"no range check", R"({"pill_size":9,"pill_background_color":"red"})", nullptr,
       [](AppSettings& s) {
         s.pill_size = 9;
         s.pill_background_color = "red";
       }},
      {"integer opacity", R"({"pill_background_opacity":1})", nullptr, [](AppSettings&) {}},
      {"array form", R"([{"dictate":{"hotkey":"A","action":{"Record":{}}},"riff":{"hotkey":"","action":{"Record":{}}}},"toggle","whisper-small"])",
       nullptr,
       [](AppSettings& s) {
         // Three array items fill the first three fields in written order, and the remaining
         // fields keep their defaults. The profiles give no trigger_mode, which reads as Hold.
         s.shortcut_profiles.dictate = {"A", TriggerMode::Hold, {}};
         s.shortcut_profiles.riff = {"", TriggerMode::Hold, {}};
         s.recording_mode = "toggle";
         s.model = "whisper-small";
       }},
      {"null string", R"({"model":null})", "invalid type: null, expected a string"},
      {"float for integer", R"({"idle_unload_minutes":5.0})", "expected u32"},
      {"negative integer", R"({"idle_unload_minutes":-1})", "invalid value: integer `-1`, expected u32"},
      {"u8 overflow", R"({"pill_size":256})", "invalid value: integer `256`, expected u8"},
      {"u32 overflow", R"({"idle_unload_minutes":4294967296})", "expected u32"},
      {"exponent", R"({"pill_size":1e0})", "expected u8"},
      {"bool as string", R"({"vad_enabled":"true"})", "expected a boolean"},
      {"nested record as string", R"({"local_polish_runtime":"x"})", "expected struct LocalPolishRuntimeSettings"},
      {"nested failure", R"({"cloud_polish_configs":{"openai":{"api_key":null}}})", "invalid type: null"},
      {"map as array", R"({"cloud_stt_configs":[]})", "invalid type: sequence, expected a map"},
      {"opacity beyond f32", R"({"pill_background_opacity":1e39})", "expected f32"},
      {"top-level number", "5", "invalid type: integer `5`, expected struct AppSettings"},
      {"top-level string", R"("x")", "expected struct AppSettings"},
      {"duplicate key in text", R"({"model":"whisper-base","model":"whisper-small"})", "duplicate field `model`"},
      {"trailing text", R"({} x)", "parse error"},
      {"truncated", R"({"model":)", "line 1, column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_json_text<AppSettings>(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      // An error has to stay on one line, whatever the input was.
      EXPECT_EQ(r.error().find('\n'), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    AppSettings want;
    c.expect(want);
    EXPECT_EQ(*r, want);
  }
}

TEST(SettingsRecord, ArrayFormLengthLimit) {
  Json a = Json::array();
  // The value needs a name of its own: items() refers to the object it was called on, and a
  // temporary would be gone before the loop body ran.
  const Json d = to_json(AppSettings::defaults());
  for (auto& [k, v] : d.items()) a.push_back(v);
  auto full = from_json<AppSettings>(a);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, AppSettings::defaults());
  // One item more than the 45 fields must fail rather than be dropped, unlike an unknown key in
  // the object form.
  a.push_back(true);
  auto over = from_json<AppSettings>(a);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("invalid length 46"), std::string::npos) << over.error();
}

// The parsed value keeps the last of a repeated key; only the text reader
// refuses it, and only for a record's own keys.
TEST(SettingsRecord, DuplicateKeysInTextAndValue) {
  const char* text = R"({"model":"whisper-base","model":"whisper-small"})";
  // Parsing has already folded the two keys into one, so the record reader sees just
  // "whisper-small" and has nothing to refuse.
  auto from_value = from_json<AppSettings>(Json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->model, "whisper-small");

  // The check for repeated keys also reaches records nested inside a map.
  auto nested = from_json_text<AppSettings>(R"({"cloud_stt_configs":{"x":{"enabled":true,"enabled":false}}})");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("duplicate field `enabled`"), std::string::npos);

  // Repeated unknown keys and repeated provider ids are not record fields.
  auto ok = from_json_text<AppSettings>(
      R"({"foo":1,"foo":2,"cloud_stt_configs":{"x":{"model":"a"},"x":{"model":"b"}}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->cloud_stt_configs.at("x").model, "b");
}

TEST(SettingsRecord, ErrorsNeverQuoteStringValues) {
  for (const char* text : {R"({"cloud_stt_configs":"sk-secret-123"})", R"({"auto_start":"sk-secret-123"})",
                           R"({"cloud_polish_configs":{"a":{"enabled":"sk-secret-123"}}})"}) {
    auto r = from_json_text<AppSettings>(text);
    ASSERT_FALSE(r);
    // Searching for the start of the value also catches an error that quotes it cut short. The
    // message gives the length instead, 13 bytes for this text.
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("a string of 13 bytes"), std::string::npos) << r.error();
  }
}

// Gives "<ok>" when the read succeeds, so a case that should have failed shows up as a plain text
// mismatch.
template <typename T>
std::string read_error(const char* text) {
  auto r = from_json_text<T>(text);
  return r ? std::string("<ok>") : r.error();
}

TEST(SettingsSubRecords, EmptyObjectsAndDefaults) {
  EXPECT_EQ(*from_json_text<CloudSttConfig>("{}"), CloudSttConfig{});
  EXPECT_EQ(*from_json_text<CloudProviderConfig>("{}"), CloudProviderConfig{});
  // An empty array is the positional form with no items, so the fields take their defaults, as
  // with an empty object.
  EXPECT_EQ(*from_json_text<LegacyCloudSttConfig>("[]"), LegacyCloudSttConfig{});
  EXPECT_EQ(*from_json_text<LocalPolishRuntimeSettings>("{}"), LocalPolishRuntimeSettings{});
  auto rt = from_json_text<LocalPolishRuntimeSettings>(R"({"ready_timeout_secs":45,"other":null})");
  ASSERT_TRUE(rt);
  LocalPolishRuntimeSettings want;
  want.ready_timeout_secs = 45;
  EXPECT_EQ(*rt, want);
  EXPECT_EQ(want.base_url, "http://127.0.0.1:8000/v1");
}

TEST(SettingsSubRecords, ReadErrors) {
  // Templates have required fields, unlike the config records above. The first one missing in
  // field order is named, so with id and name given the error moves on to system_prompt.
  EXPECT_EQ(read_error<CustomPolishTemplate>("{}"), "missing field `id`");
  EXPECT_EQ(read_error<CustomPolishTemplate>(R"({"id":"a","name":"b"})"), "missing field `system_prompt`");
  EXPECT_NE(read_error<CustomPolishTemplate>(R"(["a","b"])").find("invalid length 2"), std::string::npos);
  for (const char* bad : {R"({"ready_timeout_secs":-1})", R"({"ready_timeout_secs":2.5})",
                          R"({"ready_timeout_secs":"20"})"}) {
    EXPECT_NE(read_error<LocalPolishRuntimeSettings>(bad).find("expected u64"), std::string::npos) << bad;
  }
  EXPECT_NE(read_error<CloudSttConfig>(R"({"api_key":null})").find("invalid type: null"), std::string::npos);
  EXPECT_EQ(read_error<CloudSttConfig>(R"({"enabled":true,"enabled":false})"), "duplicate field `enabled`");
  // The record has seven fields. The number 1 would not fit the boolean in first place either, but
  // the length is what must be reported.
  EXPECT_NE(read_error<CloudSttConfig>(R"([1,2,3,4,5,6,7,8])").find("invalid length 8"), std::string::npos);
  EXPECT_NE(read_error<CloudProviderConfig>("null").find("expected struct CloudProviderConfig"), std::string::npos);
}

TEST(SettingsSubRecords, WrittenKeyOrder) {
  Json j = to_json(CloudProviderConfig{});
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "provider_type", "api_key", "base_url", "model",
                                            "enable_thinking", "verified"}));
  EXPECT_EQ(to_json(CloudSttConfig{}).dump(),
            R"({"enabled":false,"provider_type":"","api_key":"","app_id":"","base_url":"","model":"","language":""})");
  EXPECT_EQ(to_json(CustomPolishTemplate{"i", "n", "p"}).dump(), R"({"id":"i","name":"n","system_prompt":"p"})");
}

TEST(ShortcutProfiles, ReadAndWrite) {
  // Covers the lenient side of reading: a missing trigger_mode, the older-looking spelling
  // "doubletap", a null custom profile and an unknown key.
  const char* base = R"({"dictate":{"hotkey":"Cmd+Slash","action":{"Record":{"polish_template_id":null}}},
                         "riff":{"hotkey":"","trigger_mode":"doubletap","action":{"Record":{}}},
                         "custom":null,"extra":1})";
  auto m = from_json_text<ShortcutProfilesMap>(base);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->dictate.trigger_mode, TriggerMode::Hold);
  EXPECT_EQ(m->riff.trigger_mode, TriggerMode::DoubleTap);
  EXPECT_FALSE(m->riff.action.polish_template_id);
  EXPECT_FALSE(m->custom);
  // Writing normalizes what was read: "doubletap" becomes "double_tap", the default "hold" is
  // spelled out, an absent template id becomes null, and an absent custom profile is left out
  // instead of written as null.
  EXPECT_EQ(to_json(*m).dump(),
            R"({"dictate":{"hotkey":"Cmd+Slash","trigger_mode":"hold","action":{"Record":{"polish_template_id":null}}},)"
            R"("riff":{"hotkey":"","trigger_mode":"double_tap","action":{"Record":{"polish_template_id":null}}}})");

  ShortcutProfilesMap with_custom;
  // An empty hotkey must not be taken for an absent profile: custom has to come back as set.
  with_custom.custom = ShortcutProfile{"", TriggerMode::Toggle, {}};
  auto back = from_json<ShortcutProfilesMap>(to_json(with_custom));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, with_custom);
}

TEST(ShortcutProfiles, ReadErrors) {
  const char* profile = R"({"hotkey":"A","action":{"Record":{}}})";
  EXPECT_EQ(read_error<ShortcutProfilesMap>((std::string(R"({"dictate":)") + profile + "}").c_str()),
            "missing field `riff`");
  EXPECT_EQ(read_error<ShortcutProfile>(R"({"hotkey":"A"})"), "missing field `action`");
  EXPECT_EQ(read_error<ShortcutProfile>(R"({"action":{"Record":{}}})"), "missing field `hotkey`");
  EXPECT_EQ(read_error<ShortcutProfile>(R"({"hotkey":"A","hotkey":"B","action":{"Record":{}}})"),
            "duplicate field `hotkey`");
  // Variant names are case-sensitive, and the message lists both accepted spellings of the double
  // tap.
  EXPECT_EQ(read_error<TriggerMode>(R"("Hold")"),
            "unknown variant `Hold`, expected one of `hold`, `toggle`, `double_tap`, `doubletap`");
  EXPECT_EQ(read_error<ShortcutAction>(R"({"Paste":{}})"), "unknown variant `Paste`, expected `Record`");
  // An action is an object whose one key names the variant, so the bare name is refused. A second
  // key is an error too, where records would skip an unknown one.
  EXPECT_EQ(read_error<ShortcutAction>(R"("Record")"), "invalid type: unit variant, expected struct variant");
  EXPECT_NE(read_error<ShortcutAction>(R"({"Record":{"polish_template_id":5}})").find("integer `5`"),
            std::string::npos);
  EXPECT_NE(read_error<ShortcutAction>(R"({"Record":{},"x":1})").find("single key"), std::string::npos);
}

TEST(SettingsAccessors, ActiveCloudSttConfigAndStreaming) {
  AppSettings s;
  s.cloud_stt_enabled = true;
  s.active_cloud_stt_provider = "elevenlabs";
  CloudSttConfig none = s.get_active_cloud_stt_config();
  // With no stored entry for the provider, the result still carries the enabled flag and the
  // provider id, with the other fields empty.
  EXPECT_EQ(none, (CloudSttConfig{true, "elevenlabs", "", "", "", "", ""}));

  s.cloud_stt_configs["elevenlabs"] = CloudSttConfig{false, "stale", "key", "", "", "m", ""};
  // The key and model come from the stored entry, but its enabled flag and its "stale" provider
  // type are overridden.
  EXPECT_EQ(s.get_active_cloud_stt_config(), (CloudSttConfig{true, "elevenlabs", "key", "", "", "m", ""}));

  struct Case {
    bool enabled;
    const char* provider;
    bool active;
  };
  // Streaming needs both the cloud switch and a known streaming id, matched by exact case. The
  // stored elevenlabs entry is itself disabled, yet the provider counts as active, so that flag
  // plays no part.
  for (auto c : {Case{true, "volcengine-streaming", true}, Case{true, "aliyun-stream", true},
                 Case{true, "elevenlabs", true}, Case{true, "Elevenlabs", false}, Case{true, "openai", false},
                 Case{false, "elevenlabs", false}}) {
    s.cloud_stt_enabled = c.enabled;
    s.active_cloud_stt_provider = c.provider;
    EXPECT_EQ(s.is_streaming_stt_active(), c.active) << c.provider << " " << c.enabled;
  }

  // Setting the hotkey leaves the rest of the profile alone, so the trigger mode is still the
  // default Hold.
  s.set_dictate_hotkey("Ctrl+Space");
  EXPECT_EQ(s.shortcut_profiles.dictate.hotkey, "Ctrl+Space");
  EXPECT_EQ(s.shortcut_profiles.dictate.trigger_mode, TriggerMode::Hold);
}

}  // namespace
}  // namespace murmex
