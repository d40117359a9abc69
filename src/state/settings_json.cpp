/*
 * Converts the settings record and its sub-records to and from JSON. Writing goes through the
 * to_json overloads, which fill key-ordered objects that are then dumped as text. For reading, the
 * Reader specialisation is picked by type; a record's Reader passes a table of fields to
 * read_record, which reads a value through the member's own Reader, and the first error ends the
 * whole read. Text is checked for nesting depth first and then built into a value by DomBuilder,
 * which notes repeated keys by JSON pointer. Ctx carries those notes and the current pointer down
 * the same tree, so the path texts made on both sides must match exactly.
 */
#include "state/settings_json.h"

#include "utils/json_input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace murmex {

namespace {

using Json = SettingsJson;
// The error is plain text that the outer readers pass up unchanged, so it names the offending
// value or key but not the path to it.
template <typename T>
using Res = std::expected<T, std::string>;

// ---- Writing -------------------------------------------------------------------

Json value_json(const std::string& v) { return v; }
Json value_json(bool v) { return v; }
// Widened so that the value is held as an unsigned number, the kind read_unsigned takes without a
// sign check.
Json value_json(uint8_t v) { return static_cast<uint64_t>(v); }
Json value_json(uint32_t v) { return static_cast<uint64_t>(v); }
// The shortest decimal text that reads back as the same 32-bit value; the
// JSON writer then prints it as such (1.0, 0.8).
Json value_json(float v) {
  char buf[64];
  // Widening 0.8f directly would give a double that prints as 0.800000011920929. Its shortest text
  // is "0.8", and reading that as a double gives a value that prints as 0.8 again. No terminating
  // null is written, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // A starting value that stays in place should from_chars not accept the text.
  double d = v;
  std::from_chars(buf, r.ptr, d);  // locale-independent, unlike strtod
  return d;
}
// An empty optional is written as null rather than left out, and its Reader turns null back into
// an empty optional.
Json value_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// Takes the nested records, for which a to_json overload exists, so that MURMEX_WRITE can call
// value_json on every field whatever its type.
template <typename T>
  requires requires(const T& t) { to_json(t); }
Json value_json(const T& v) {
  return to_json(v);
}

// ---- Reading -------------------------------------------------------------------

// (JSON pointer of an object, key) for every record key that occurred twice
// in JSON text.
using DupSet = std::set<std::pair<std::string, std::string>>;

// Escapes a key for use in a JSON pointer: "a/b" becomes "a~1b", so it cannot be confused with
// member b of object a. DomBuilder and Ctx both go through here, since repeated keys are looked up
// by the exact path text.
std::string escape_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// The place a reader has reached, passed by value down the tree. The root's path is the empty
// string, and a member of it is "/key".
struct Ctx {
  // Not owned, and null when the value did not come from text; duplicate() then answers false. The
  // set has to outlive the read.
  const DupSet* dups = nullptr;
  std::string path;

  Ctx member(std::string_view key) const { return Ctx{dups, path + "/" + escape_token(key)}; }
  Ctx element(size_t index) const { return Ctx{dups, path + "/" + std::to_string(index)}; }
  // Looked up under the path of the object that holds the key, not under the member's own path.
  bool duplicate(const std::string& key) const { return dups && dups->contains({path, key}); }
};

// Words a value for an error text. Numbers and booleans appear with their value, as in "integer
// `300`", while arrays and objects are named by kind alone.
std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + j.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + j.dump() + "`";
    case Json::value_t::string:
      // Never the text itself: it may be a credential.
      return "a string of " + std::to_string(j.get_ref<const std::string&>().size()) + " bytes";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and discarded values end here; well-formed JSON text produces neither.
    default:
      return "unsupported value";
  }
}

// For a value of the wrong JSON type, such as "invalid type: boolean `true`, expected u8". A
// number of the right type that does not fit is worded "invalid value" by the number readers
// instead.
std::string invalid_type(const Json& j, std::string_view expected) {
  return "invalid type: " + describe(j) + ", expected " + std::string(expected);
}

// Declared without a body, so a field whose type has no specialisation stops the build. A
// specialisation must stand above the first record reader whose fields use it.
template <typename T>
struct Reader;

template <>
struct Reader<std::string> {
  static Res<std::string> read(const Json& j, const Ctx&) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    return j.get<std::string>();
  }
};

template <>
struct Reader<std::optional<std::string>> {
  static Res<std::optional<std::string>> read(const Json& j, const Ctx&) {
    // An explicit null gives an empty optional, whereas a missing key leaves the record's default
    // in place, so the two can differ.
    if (j.is_null()) return std::optional<std::string>();
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string or null"));
    return std::optional<std::string>(j.get<std::string>());
  }
};

template <>
struct Reader<bool> {
  static Res<bool> read(const Json& j, const Ctx&) {
    if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
    return j.get<bool>();
  }
};

// Shared by the three integer widths. For u8, 255 reads, 256 and -1 are an "invalid value", and
// 1.0 is an "invalid type" because the parser holds it as a floating point number.
template <typename U>
Res<U> read_unsigned(const Json& j, std::string_view name) {
  uint64_t v = 0;
  // Asked first because is_number_integer is true for unsigned numbers as well: one above the
  // int64_t maximum would turn negative in the branch below and be refused even for u64.
  if (j.is_number_unsigned()) {
    v = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    // Signed storage is what the parser uses for "-5", but a value built in code from an int can
    // be signed and still not negative, so the sign itself decides.
    int64_t s = j.get<int64_t>();
    if (s < 0) return std::unexpected("invalid value: " + describe(j) + ", expected " + std::string(name));
    v = static_cast<uint64_t>(s);
  } else {
    return std::unexpected(invalid_type(j, name));
  }
  // Compared in 64 bits before the cast, which would otherwise wrap 256 to 0 for u8. For u64 this
  // is never true.
  if (v > std::numeric_limits<U>::max())
    return std::unexpected("invalid value: " + describe(j) + ", expected " + std::string(name));
  return static_cast<U>(v);
}

template <>
struct Reader<uint8_t> {
  static Res<uint8_t> read(const Json& j, const Ctx&) { return read_unsigned<uint8_t>(j, "u8"); }
};
template <>
struct Reader<uint32_t> {
  static Res<uint32_t> read(const Json& j, const Ctx&) { return read_unsigned<uint32_t>(j, "u32"); }
};
template <>
struct Reader<uint64_t> {
  static Res<uint64_t> read(const Json& j, const Ctx&) { return read_unsigned<uint64_t>(j, "u64"); }
};

template <>
struct Reader<float> {
  static Res<float> read(const Json& j, const Ctx&) {
    // Integers are accepted too, so a hand-written 1 reads as 1.0.
    if (!j.is_number()) return std::unexpected(invalid_type(j, "f32"));
    double d = j.get<double>();
    float f = static_cast<float>(d);
    // JSON cannot hold an infinite value, so one too large for 32 bits is refused.
    if (!std::isfinite(f)) return std::unexpected("invalid value: " + describe(j) + ", expected f32");
    return f;
  }
};

// One known key of a record and how it is stored.
template <typename T>
struct Field {
  // A view, so the key must outlive the table; the tables in this file pass string literals.
  std::string_view key;
  // Reads the value into the record and returns nothing on success, the error text otherwise.
  std::function<std::optional<std::string>(T&, const Json&, const Ctx&)> read;
  // When set, a missing key is an error instead of leaving the default.
  bool required = false;
};

// M is deduced from the member pointer, so the member's declared type alone chooses its Reader:
// changing that type changes what JSON is accepted. The member is assigned after the read
// succeeded.
template <typename T, typename M>
Field<T> field(std::string_view key, M T::*member, bool required = false) {
  return Field<T>{key,
                  [member](T& out, const Json& v, const Ctx& c) -> std::optional<std::string> {
                    auto r = Reader<M>::read(v, c);
                    if (!r) return std::move(r.error());
                    out.*member = std::move(*r);
                    return std::nullopt;
                  },
                  required};
}

// Object form: known keys in document order, unknown keys skipped, missing
// keys keep the value of `out` unless required. Array form: the field values
// in declaration order.
template <typename T>
Res<T> read_record(const Json& j, const Ctx& ctx, std::string_view name, const std::vector<Field<T>>& fields, T out) {
  const std::string expected = "struct " + std::string(name);
  if (j.is_object()) {
    // Needed for the required fields alone; the others may be missing without notice.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : j.items()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        // Reached once the key matched a known field, so a repeated unknown key passes. It is
        // tested before the value is read, so the repeat is reported even when the value is bad
        // too.
        if (ctx.duplicate(key)) return std::unexpected("duplicate field `" + key + "`");
        // The member's own path goes along, so that a nested record looks up repeated keys under
        // its own place.
        if (auto err = fields[i].read(out, value, ctx.member(key))) return std::unexpected(std::move(*err));
        seen[i] = true;
        break;
      }
    }
    // Runs after the whole object was walked, and the first missing field in declaration order is
    // the one named.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    }
    return out;
  }
  if (j.is_array()) {
    const size_t n = j.size();
    auto length_error = [&] {
      return "invalid length " + std::to_string(n) + ", expected " + expected + " with " +
             std::to_string(fields.size()) + " elements";
    };
    // Surplus elements are refused, unlike unknown keys in the object form, since an element has
    // no name to be skipped by.
    if (n > fields.size()) return std::unexpected(length_error());
    for (size_t i = 0; i < fields.size(); ++i) {
      // Goes on instead of stopping, because a required field may follow an optional one. ["F1"]
      // for a ShortcutProfile passes over trigger_mode and then fails at action with "invalid
      // length 1, expected struct ShortcutProfile with 3 elements".
      if (i >= n) {
        if (fields[i].required) return std::unexpected(length_error());
        continue;
      }
      if (auto err = fields[i].read(out, j[i], ctx.element(i))) return std::unexpected(std::move(*err));
    }
    return out;
  }
  return std::unexpected(invalid_type(j, expected));
}

template <>
struct Reader<TriggerMode> {
  static Res<TriggerMode> read(const Json& j, const Ctx&) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "enum ShortcutTriggerMode"));
    return parse_trigger_mode(j.get_ref<const std::string&>());
  }
};

// The action is an object with the variant's name as its single key: {"Record":
// {"polish_template_id": ...}}.
template <>
struct Reader<ShortcutAction> {
  static Res<ShortcutAction> read(const Json& j, const Ctx& ctx) {
    if (j.is_string()) {
      // The name is right but its fields are missing, so the bare string gets a message of its
      // own.
      if (j.get_ref<const std::string&>() == "Record")
        return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
      return std::unexpected("unknown variant `" + j.get<std::string>() + "`, expected `Record`");
    }
    if (!j.is_object()) return std::unexpected(invalid_type(j, "enum ShortcutAction"));
    // Also guards begin() below, which must not be dereferenced on an empty object.
    if (j.size() != 1)
      return std::unexpected("invalid length " + std::to_string(j.size()) +
                             ", expected enum ShortcutAction as a map with a single key");
    auto it = j.begin();
    const std::string& key = it.key();
    const Json& inner = it.value();
    if (key != "Record") return std::unexpected("unknown variant `" + key + "`, expected `Record`");
    // Built on the first call and shared by later ones, as are the other field tables.
    static const std::vector<Field<ShortcutAction>> fields = {
        field("polish_template_id", &ShortcutAction::polish_template_id),
    };
    // The inner value goes through read_record, so it may be an object or an array; null is
    // refused.
    return read_record(inner, ctx.member(key), "variant ShortcutAction::Record", fields, ShortcutAction{});
  }
};

template <>
struct Reader<ShortcutProfile> {
  static Res<ShortcutProfile> read(const Json& j, const Ctx& ctx) {
    // The order of a table is the order of the array form, so moving or inserting an entry changes
    // what an existing array means.
    static const std::vector<Field<ShortcutProfile>> fields = {
        field("hotkey", &ShortcutProfile::hotkey, true),
        field("trigger_mode", &ShortcutProfile::trigger_mode),
        field("action", &ShortcutProfile::action, true),
    };
    return read_record(j, ctx, "ShortcutProfile", fields, ShortcutProfile{});
  }
};

// Only null means no profile. A profile that is present but does not read is an error and does not
// turn into an empty one.
template <>
struct Reader<std::optional<ShortcutProfile>> {
  static Res<std::optional<ShortcutProfile>> read(const Json& j, const Ctx& ctx) {
    if (j.is_null()) return std::optional<ShortcutProfile>();
    auto r = Reader<ShortcutProfile>::read(j, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<ShortcutProfile>(std::move(*r));
  }
};

template <>
struct Reader<ShortcutProfilesMap> {
  static Res<ShortcutProfilesMap> read(const Json& j, const Ctx& ctx) {
    static const std::vector<Field<ShortcutProfilesMap>> fields = {
        field("dictate", &ShortcutProfilesMap::dictate, true),
        field("riff", &ShortcutProfilesMap::riff, true),
        field("custom", &ShortcutProfilesMap::custom),
    };
    ShortcutProfilesMap init;
    // Clears whatever a default-constructed map holds here, so that a missing "custom" reads as no
    // profile. The writer leaves the key out in that case; without the reset, a cleared custom
    // profile could come back as the default one after a save and load.
    init.custom.reset();
    return read_record(j, ctx, "ShortcutProfilesMap", fields, std::move(init));
  }
};

// No field is required, so {} reads as the default-constructed record.
template <>
struct Reader<CloudSttConfig> {
  static Res<CloudSttConfig> read(const Json& j, const Ctx& ctx) {
    using T = CloudSttConfig;
    static const std::vector<Field<T>> fields = {
        field("enabled", &T::enabled),   field("provider_type", &T::provider_type),
        field("api_key", &T::api_key),   field("app_id", &T::app_id),
        field("base_url", &T::base_url), field("model", &T::model),
        field("language", &T::language),
    };
    return read_record(j, ctx, "CloudSttConfig", fields, T{});
  }
};

// Accepts the same keys as CloudSttConfig but fills the legacy type, which has a reader and no
// to_json overload.
template <>
struct Reader<LegacyCloudSttConfig> {
  static Res<LegacyCloudSttConfig> read(const Json& j, const Ctx& ctx) {
    using T = LegacyCloudSttConfig;
    static const std::vector<Field<T>> fields = {
        field("enabled", &T::enabled),   field("provider_type", &T::provider_type),
        field("api_key", &T::api_key),   field("app_id", &T::app_id),
        field("base_url", &T::base_url), field("model", &T::model),
        field("language", &T::language),
    };
    return read_record(j, ctx, "LegacyCloudSttConfig", fields, T{});
  }
};

template <>
struct Reader<CloudProviderConfig> {
  static Res<CloudProviderConfig> read(const Json& j, const Ctx& ctx) {
    using T = CloudProviderConfig;
    static const std::vector<Field<T>> fields = {
        field("enabled", &T::enabled),
        field("provider_type", &T::provider_type),
        field("api_key", &T::api_key),
        field("base_url", &T::base_url),
        field("model", &T::model),
        field("enable_thinking", &T::enable_thinking),
        field("verified", &T::verified),
    };
    return read_record(j, ctx, "CloudProviderConfig", fields, T{});
  }
};

// The keys of CloudProviderConfig without "verified"; if that key is present, it is skipped as
// unknown.
template <>
struct Reader<LegacyCloudProviderConfig> {
  static Res<LegacyCloudProviderConfig> read(const Json& j, const Ctx& ctx) {
    using T = LegacyCloudProviderConfig;
    static const std::vector<Field<T>> fields = {
        field("enabled", &T::enabled),   field("provider_type", &T::provider_type),
        field("api_key", &T::api_key),   field("base_url", &T::base_url),
        field("model", &T::model),       field("enable_thinking", &T::enable_thinking),
    };
    return read_record(j, ctx, "LegacyCloudProviderConfig", fields, T{});
  }
};

template <>
struct Reader<LocalPolishRuntimeSettings> {
  static Res<LocalPolishRuntimeSettings> read(const Json& j, const Ctx& ctx) {
    using T = LocalPolishRuntimeSettings;
    static const std::vector<Field<T>> fields = {
        field("provider_type", &T::provider_type),
        field("base_url", &T::base_url),
        field("api_key", &T::api_key),
        field("server_command", &T::server_command),
        field("server_args_json", &T::server_args_json),
        field("ready_timeout_secs", &T::ready_timeout_secs),
    };
    return read_record(j, ctx, "LocalPolishRuntimeSettings", fields, T{});
  }
};

// All three fields are required, so within a list one incomplete template fails the whole list.
// The salvage code avoids this by reading the entries one at a time.
template <>
struct Reader<CustomPolishTemplate> {
  static Res<CustomPolishTemplate> read(const Json& j, const Ctx& ctx) {
    using T = CustomPolishTemplate;
    static const std::vector<Field<T>> fields = {
        field("id", &T::id, true),
        field("name", &T::name, true),
        field("system_prompt", &T::system_prompt, true),
    };
    return read_record(j, ctx, "CustomPolishTemplate", fields, T{});
  }
};

// Provider maps: a repeated provider id keeps its last entry, as for any map.
template <typename V>
struct Reader<std::unordered_map<std::string, V>> {
  static Res<std::unordered_map<std::string, V>> read(const Json& j, const Ctx& ctx) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    std::unordered_map<std::string, V> out;
    for (const auto& [key, value] : j.items()) {
      // Repeated ids are let through, but the entry still gets its own path, so a key given twice
      // inside one provider is reported.
      auto r = Reader<V>::read(value, ctx.member(key));
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  }
};

template <typename V>
struct Reader<std::vector<V>> {
  static Res<std::vector<V>> read(const Json& j, const Ctx& ctx) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    std::vector<V> out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      // The index is part of the path, which matches the one DomBuilder computes when it opens the
      // element.
      auto r = Reader<V>::read(j[i], ctx.element(i));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// The one list behind both reading and writing of AppSettings. A name serves as JSON key and as
// member name, so renaming a member changes the file format. The order is that of the written keys
// and of the array form. A new member is added here, or it is neither read nor saved.
#define MURMEX_APP_SETTINGS_FIELDS(X)  \
  X(shortcut_profiles)                 \
  X(recording_mode)                    \
  X(model)                             \
  X(stt_engine)                        \
  X(pill_position)                     \
  X(pill_indicator_mode)               \
  X(auto_start)                        \
  X(gpu_acceleration)                  \
  X(language)                          \
  X(stt_engine_language)               \
  X(beep_on_record)                    \
  X(audio_device)                      \
  X(polish_system_prompt)              \
  X(polish_model)                      \
  X(theme_mode)                        \
  X(stt_engine_initial_prompt)         \
  X(model_resident)                    \
  X(idle_unload_minutes)               \
  X(denoise_mode)                      \
  X(stt_engine_work_domain)            \
  X(stt_engine_work_domain_prompt)     \
  X(stt_engine_work_subdomain)         \
  X(stt_engine_user_glossary)          \
  X(custom_dictionary)                 \
  X(native_filler_removal)             \
  X(native_text_normalization)         \
  X(ane_streaming_enabled)             \
  X(analytics_opt_in)                  \
  X(cloud_stt_enabled)                 \
  X(active_cloud_stt_provider)         \
  X(cloud_stt_configs)                 \
  X(cloud_polish_enabled)              \
  X(active_cloud_polish_provider)      \
  X(cloud_polish_configs)              \
  X(local_polish_runtime)              \
  X(polish_stream_direct_typing_enabled) \
  X(vad_enabled)                       \
  X(stay_in_tray)                      \
  X(polish_custom_templates)           \
  X(window_context_enabled)            \
  X(pill_size)                         \
  X(pill_background_color)             \
  X(pill_background_opacity)           \
  X(correction_memory_enabled)         \
  X(refinement_enabled)

template <>
struct Reader<AppSettings> {
  static Res<AppSettings> read(const Json& j, const Ctx& ctx) {
#define MURMEX_FIELD(name) field(#name, &AppSettings::name),
    static const std::vector<Field<AppSettings>> fields = {MURMEX_APP_SETTINGS_FIELDS(MURMEX_FIELD)};
#undef MURMEX_FIELD
    // Stops the build when the record's own count changes, as a reminder to extend the list above.
    // It does not count the list itself.
    static_assert(AppSettings::kFieldCount == 45);
    // Starts from defaults() rather than AppSettings{}. No field is required, so {} reads as the
    // complete default record.
    return read_record(j, ctx, "AppSettings", fields, AppSettings::defaults());
  }
};

// Builds the parsed value of JSON text and notes every key that occurs twice
// in one object (the value keeps the last occurrence).
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Json& root, DupSet& dups) : root_(root), dups_(dups) {}

  // In these callbacks, returning false ends the parse. add() returns the address of the value it
  // stored, so these return true.
  bool null() override { return add(nullptr) != nullptr; }
  bool boolean(bool v) override { return add(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return add(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return add(v) != nullptr; }
  bool string(string_t& v) override { return add(v) != nullptr; }
  // JSON text has no binary values; these come from the library's binary formats.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  // Called inside an object, before the member's value arrives, so the innermost frame is that
  // object.
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // A third occurrence adds nothing more, as the set holds one entry for each object and key.
    if (!f.keys.insert(k).second) dups_.insert({f.path, k});
    f.key = k;
    // Creates the member, or finds the earlier one when the key is repeated, and keeps its address
    // for add(). With {"a":1,"a":2} the second value overwrites the first in the same slot.
    object_element_ = &(*f.value)[k];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  // Returning false makes sax_parse fail, after which from_json_text hands out the stored text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // "parse error at line 1, column 5: ...", without the excerpt of the input.
    error_ = json_input::error_text(ex);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One open object or array; the innermost is last in frames_.
  struct Frame {
    // Points into the parent container. It stays valid because the parent gains no member or
    // element until this frame is closed.
    Json* value;
    std::string path;
    // The keys met so far; stays empty for an array.
    std::set<std::string> keys;
    // The latest key, from which the path of a nested container is built.
    std::string key;
  };

  // Stores a value where the parse stands: as the root, as a new array element or in the slot that
  // key() prepared. The returned address is what open() keeps in its frame.
  template <typename V>
  Json* add(V&& v) {
    if (frames_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      f.value->push_back(Json(std::forward<V>(v)));
      return &f.value->back();
    }
    *object_element_ = Json(std::forward<V>(v));
    return object_element_;
  }

  bool open(Json empty) {
    std::string path;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      // Worked out before add(), while the parent's size is still the index the new element will
      // get: with one template already read, the next is ".../1". After the push it would be one
      // too high.
      path = parent.value->is_array() ? parent.path + "/" + std::to_string(parent.value->size())
                                      : parent.path + "/" + escape_token(parent.key);
    }
    Json* v = add(std::move(empty));
    // Pushed after add(), which stores into the innermost frame and must still find the parent
    // there.
    frames_.push_back(Frame{v, std::move(path), {}, {}});
    return true;
  }

  // The container was filled in place inside its parent, so dropping the frame is enough.
  bool close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  DupSet& dups_;
  std::vector<Frame> frames_;
  // Set by key() and used by the value that follows it. Keys of a nested object overwrite it,
  // which does no harm, as the outer object sets it again at its next key.
  Json* object_element_ = nullptr;
  std::string error_;
};

}  // namespace

// ---- Writers ---------------------------------------------------------------------

SettingsJson to_json(TriggerMode v) { return std::string(trigger_mode_name(v)); }

// Wraps the fields under "Record", the shape Reader<ShortcutAction> expects.
SettingsJson to_json(const ShortcutAction& v) {
  Json inner = Json::object();
  inner["polish_template_id"] = value_json(v.polish_template_id);
  Json out = Json::object();
  out["Record"] = std::move(inner);
  return out;
}

SettingsJson to_json(const ShortcutProfile& v) {
  Json out = Json::object();
  out["hotkey"] = v.hotkey;
  out["trigger_mode"] = to_json(v.trigger_mode);
  out["action"] = to_json(v.action);
  return out;
}

SettingsJson to_json(const ShortcutProfilesMap& v) {
  Json out = Json::object();
  out["dictate"] = to_json(v.dictate);
  out["riff"] = to_json(v.riff);
  // Left out rather than written as null, so the written defaults may lack this key. The salvage
  // code therefore lists a repair for it by name.
  if (v.custom) out["custom"] = to_json(*v.custom);
  return out;
}

// The keys are spelled out here and again in the Reader's table, in the same order. A field added
// to one has to be added to the other, or it is lost at the next load or save.
SettingsJson to_json(const CloudSttConfig& v) {
  Json out = Json::object();
  out["enabled"] = v.enabled;
  out["provider_type"] = v.provider_type;
  out["api_key"] = v.api_key;
  out["app_id"] = v.app_id;
  out["base_url"] = v.base_url;
  out["model"] = v.model;
  out["language"] = v.language;
  return out;
}

SettingsJson to_json(const CloudProviderConfig& v) {
  Json out = Json::object();
  out["enabled"] = v.enabled;
  out["provider_type"] = v.provider_type;
  out["api_key"] = v.api_key;
  out["base_url"] = v.base_url;
  out["model"] = v.model;
  out["enable_thinking"] = v.enable_thinking;
  out["verified"] = v.verified;
  return out;
}

SettingsJson to_json(const LocalPolishRuntimeSettings& v) {
  Json out = Json::object();
  out["provider_type"] = v.provider_type;
  out["base_url"] = v.base_url;
  out["api_key"] = v.api_key;
  out["server_command"] = v.server_command;
  out["server_args_json"] = v.server_args_json;
  out["ready_timeout_secs"] = v.ready_timeout_secs;
  return out;
}

SettingsJson to_json(const CustomPolishTemplate& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["system_prompt"] = v.system_prompt;
  return out;
}

// Ids in their sorted order: a hash map's own order follows how it was filled,
// so a file read and written again would swap its providers on every save.
template <typename Map>
SettingsJson provider_map_json(const Map& v) {
  // Pointers to the map's entries, so sorting moves no configuration; they hold because the map is
  // not changed meanwhile.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(v.size());
  for (const auto& entry : v) entries.push_back(&entry);
  // Compares the ids byte by byte, so "B" comes before "a".
  std::ranges::sort(entries, {}, [](const auto* e) -> const std::string& { return e->first; });
  Json out = Json::object();
  // Each id occurs once in the map: appended without a search.
  auto& members = out.get_ref<Json::object_t&>();
  for (const auto* e : entries) members.emplace_back(e->first, to_json(e->second));
  return out;
}

SettingsJson to_json(const CloudSttConfigs& v) { return provider_map_json(v); }

SettingsJson to_json(const CloudPolishConfigs& v) { return provider_map_json(v); }

SettingsJson to_json(const CustomPolishTemplates& v) {
  Json out = Json::array();
  for (const auto& t : v) out.push_back(to_json(t));
  return out;
}

SettingsJson to_json(const AppSettings& v) {
  Json out = Json::object();
// The semicolon is part of the macro, as the list expands to one statement after another.
#define MURMEX_WRITE(name) out[#name] = value_json(v.name);
  MURMEX_APP_SETTINGS_FIELDS(MURMEX_WRITE)
#undef MURMEX_WRITE
  return out;
}

std::string to_pretty_json(const AppSettings& v) { return to_json(v).dump(2); }

std::string to_compact_json(const AppSettings& v) { return to_json(v).dump(); }

// ---- Readers ---------------------------------------------------------------------

template <typename T>
std::expected<T, std::string> from_json(const SettingsJson& value) {
  // An empty Ctx has no set of repeated keys: a parsed value holds each key once, so there is
  // nothing to report.
  return Reader<T>::read(value, Ctx{});
}

template <typename T>
std::expected<T, std::string> from_json_text(std::string_view text) {
  Json root;
  // Declared here because the builder fills it by reference and the reader consults it afterwards
  // through Ctx.
  DupSet dups;
  DomBuilder builder(root, dups);
  // Tested on the raw text, so input nested too deeply gets its own error and never reaches the
  // parser.
  if (!json_input::nesting_within(text)) return std::unexpected(json_input::too_deep_error());
  if (!Json::sax_parse(text, &builder)) return std::unexpected(builder.error());
  // Starts at the empty path, as the builder's first frame does. "model" given twice in provider x
  // is noted under "/cloud_stt_configs/x", the same text Ctx arrives at there.
  return Reader<T>::read(root, Ctx{&dups, ""});
}

// The reader templates are defined in this source file, so other files can link only against the
// types instantiated here. A further type goes into the header's list, which drives the extern
// declarations as well.
#define MURMEX_SETTINGS_JSON_INSTANTIATE(T)                                 \
  template std::expected<T, std::string> from_json<T>(const SettingsJson&); \
  template std::expected<T, std::string> from_json_text<T>(std::string_view);
MURMEX_SETTINGS_JSON_TYPES(MURMEX_SETTINGS_JSON_INSTANTIATE)
#undef MURMEX_SETTINGS_JSON_INSTANTIATE

}  // namespace murmex
