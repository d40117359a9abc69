#include "state/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "logging/log.h"
#include "state/app_state.h"
#include "state/settings_json.h"
#include "state/setting_rules.h"
#include "state/settings_salvage.h"
#include "stt_engine/models.h"
#include "utils/confined_files.h"
#include "utils/file_input.h"
#include "utils/json_input.h"
#include "utils/paths.h"
#include "utils/secrets.h"
#include "utils/set_aside.h"
#include "utils/startup_notices.h"

namespace murmex {

namespace fs = std::filesystem;
using Json = SettingsJson;

namespace {

constexpr std::string_view kDefaultModel = "whisper-base";

std::string errno_text(int err) { return std::generic_category().message(err); }

// ---- File I/O ----------------------------------------------------------------------

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  return read_regular_file(path, kMaxSettingsBytes);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Temporary file beside the target, flushed to disk, renamed over it; the
// old content stays whole if anything fails on the way.
std::expected<void, std::string> replace_file_atomically(const fs::path& path, std::string_view data) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());  // created 0600
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
  if (!write_all(fd, data)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// A link to a regular file (settings kept on another disk) is written
// through, so that the link and the file it leads to stay; a link that leads
// nowhere is never replaced.
std::expected<fs::path, std::string> write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::canonical(path, ec);
  if (ec) return std::unexpected("settings.json is a link to a file that cannot be reached (" + ec.message() + ")");
  if (!fs::is_regular_file(fs::status(target, ec))) return std::unexpected(std::string("settings.json is a link to something that is not a file"));
  return target;
}

// Keeps an unreadable settings file for the user instead of letting the next
// save replace it with defaults; tells the user where it went.
std::optional<fs::path> move_aside(const fs::path& path) {
  auto moved = set_aside(path);
  if (!moved) {
    log::error("settings_move_aside_failed", {{"path", path}, {"error", moved.error()}});
    return std::nullopt;
  }
  log::warn("settings_moved_aside", {{"path", path}, {"backup", *moved}});
  return *moved;
}

void tell_unreadable(const fs::path& path, const std::string& error) {
  auto moved = move_aside(path);
  startup_notices::add({"settings_set_aside", moved ? moved->string() : std::string(), error});
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// ---- Migrations --------------------------------------------------------------------

const Json* find_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string profile_trigger_mode(std::string_view profile_id, const std::optional<std::string>& recording_mode) {
  if (recording_mode) {
    if (equals_ascii_ci(*recording_mode, "hold")) return "hold";
    if (equals_ascii_ci(*recording_mode, "toggle")) return "toggle";
  }
  if (profile_id == "riff" || profile_id == "custom") return "toggle";
  return "hold";
}

Json profile_entry(std::string hotkey, std::string trigger_mode, std::optional<std::string> template_id) {
  Json record = Json::object();
  record["polish_template_id"] = template_id ? Json(*template_id) : Json(nullptr);
  Json action = Json::object();
  action["Record"] = std::move(record);
  Json entry = Json::object();
  entry["hotkey"] = std::move(hotkey);
  entry["trigger_mode"] = std::move(trigger_mode);
  entry["action"] = std::move(action);
  return entry;
}

Json convert_array_item_to_profile(const Json& item, const std::optional<std::string>& default_template,
                                   std::string trigger_mode) {
  std::string hotkey;
  if (const Json* h = find_member(item, "hotkey"); h && h->is_string()) hotkey = h->get<std::string>();
  std::optional<std::string> template_id = default_template;
  const Json* action = find_member(item, "action");
  const Json* record = action ? find_member(*action, "Record") : nullptr;
  const Json* id = record ? find_member(*record, "polish_template_id") : nullptr;
  if (id && id->is_string()) template_id = id->get<std::string>();
  return profile_entry(std::move(hotkey), std::move(trigger_mode), std::move(template_id));
}

// Legacy single-provider "cloud_stt" -> per-provider map. An entry already in
// the map for that provider is kept; other providers' entries are untouched.
bool migrate_cloud_stt(Json& v) {
  const Json* legacy_value = find_member(v, "cloud_stt");
  if (!legacy_value) return false;
  auto legacy = from_json<LegacyCloudSttConfig>(*legacy_value);
  if (!legacy) return false;
  std::string id = legacy->provider_type.empty() || legacy->provider_type == "volcengine" ? "volcengine-streaming"
                                                                                          : legacy->provider_type;
  CloudSttConfig config{legacy->enabled, id,           legacy->api_key, legacy->app_id,
                        legacy->base_url, legacy->model, legacy->language};
  v["cloud_stt_enabled"] = legacy->enabled;
  v["active_cloud_stt_provider"] = id;
  Json& map = v["cloud_stt_configs"];
  if (!map.is_object()) map = Json::object();
  if (!map.contains(id)) map[id] = to_json(config);
  v.erase("cloud_stt");
  log::info("cloud_stt_migrated-per_provider_format", {{"enabled", legacy->enabled}, {"provider", id}});
  return true;
}

bool migrate_cloud_polish(Json& v) {
  const Json* legacy_value = find_member(v, "cloud_polish");
  if (!legacy_value) return false;
  auto legacy = from_json<LegacyCloudProviderConfig>(*legacy_value);
  if (!legacy) return false;
  std::string id = legacy->provider_type.empty() ? "anthropic" : legacy->provider_type;
  CloudProviderConfig config{legacy->enabled, id, legacy->api_key, legacy->base_url, legacy->model,
                             legacy->enable_thinking, false};
  v["cloud_polish_enabled"] = legacy->enabled;
  v["active_cloud_polish_provider"] = id;
  Json& map = v["cloud_polish_configs"];
  if (!map.is_object()) map = Json::object();
  if (!map.contains(id)) map[id] = to_json(config);
  v.erase("cloud_polish");
  log::info("cloud_polish_migrated-per_provider_format", {{"enabled", legacy->enabled}, {"provider", id}});
  return true;
}

bool migrate_model_name(Json& v) {
  const Json* model = find_member(v, "model");
  if (!model || !model->is_string() || models::find_by_name(model->get_ref<const std::string&>())) return false;
  log::info("model_name_reset_to_default", {{"old", model->get<std::string>()}, {"new", kDefaultModel}});
  v["model"] = std::string(kDefaultModel);
  v["stt_engine"] = "whisper";
  return true;
}

bool migrate_shortcut_profiles(Json& v, const std::optional<std::string>& recording_mode,
                               const std::optional<std::string>& legacy_hotkey, std::vector<std::string>& unreadable) {
  const Json* profiles = find_member(v, "shortcut_profiles");
  if (profiles && profiles->is_array()) {
    const Json& items = *profiles;
    Json map = Json::object();
    map["dictate"] = items.size() > 0
                         ? convert_array_item_to_profile(items[0], std::nullopt,
                                                         profile_trigger_mode("dictate", recording_mode))
                         : profile_entry("Shift+Space", "hold", std::nullopt);
    map["riff"] = items.size() > 1
                      ? convert_array_item_to_profile(items[1], "filler", profile_trigger_mode("riff", recording_mode))
                      : profile_entry("", "toggle", "filler");
    if (items.size() > 2)
      map["custom"] = convert_array_item_to_profile(items[2], std::nullopt,
                                                    profile_trigger_mode("custom", recording_mode));
    v["shortcut_profiles"] = std::move(map);
    log::info("shortcut_profiles_migrated-array_to_map");
    return true;
  }
  if (profiles && profiles->is_object()) {
    bool changed = false;
    Json& map = v["shortcut_profiles"];
    for (const char* id : {"dictate", "riff", "custom"}) {
      auto it = map.find(id);
      if (it == map.end() || !it->is_object() || it->contains("trigger_mode")) continue;
      (*it)["trigger_mode"] = profile_trigger_mode(id, recording_mode);
      changed = true;
    }
    return changed;
  }
  // Profiles of no known form are the user's all the same: the file is kept
  // aside and the user told, as for any value that does not read.
  if (profiles && !profiles->is_null()) unreadable.emplace_back("shortcut_profiles");
  std::string hotkey = legacy_hotkey.value_or("Shift+Space");
  Json map = Json::object();
  map["dictate"] = profile_entry(hotkey, profile_trigger_mode("dictate", recording_mode), std::nullopt);
  map["riff"] = profile_entry("", profile_trigger_mode("riff", recording_mode), "filler");
  v["shortcut_profiles"] = std::move(map);
  log::info("shortcut_profiles_migrated-from_hotkey", {{"hotkey", hotkey}});
  return true;
}

// Older files lack the key; a stored false is the user's choice and stays.
bool migrate_window_context(Json& v) {
  if (find_member(v, "window_context_enabled")) return false;
  v["window_context_enabled"] = true;
  log::info("window_context_enabled_migrated-missing_added_true");
  return true;
}

bool migrate_riff_to_refinement_enabled(Json& v) {
  if (!v.is_object() || v.contains("refinement_enabled")) return false;
  const Json* profiles = find_member(v, "shortcut_profiles");
  const Json* riff = profiles ? find_member(*profiles, "riff") : nullptr;
  const Json* hotkey = riff ? find_member(*riff, "hotkey") : nullptr;
  if (!hotkey || !hotkey->is_string() || hotkey->get_ref<const std::string&>().empty()) return false;
  std::string old = hotkey->get<std::string>();
  v["refinement_enabled"] = true;
  v["shortcut_profiles"]["riff"]["hotkey"] = "";
  log::info("riff_hotkey_migrated_to_refinement_enabled", {{"old_riff_hotkey", old}});
  return true;
}

// Runs every step in order on the parsed file; true when one changed it.
// `unreadable` gets the values a step had to give up.
bool run_migrations(Json& v, std::vector<std::string>& unreadable) {
  bool migrated = false;
  migrated |= migrate_cloud_stt(v);
  migrated |= migrate_cloud_polish(v);
  migrated |= migrate_model_name(v);

  std::optional<std::string> recording_mode;
  std::optional<std::string> legacy_hotkey;
  if (const Json* m = find_member(v, "recording_mode"); m && m->is_string()) recording_mode = m->get<std::string>();
  if (const Json* h = find_member(v, "hotkey"); h && h->is_string()) legacy_hotkey = h->get<std::string>();
  if (v.is_object()) {
    v.erase("hotkey");
    v.erase("polish_enabled");
    v.erase("polish_selected_template");
  }

  migrated |= migrate_shortcut_profiles(v, recording_mode, legacy_hotkey, unreadable);
  migrated |= migrate_window_context(v);
  migrated |= migrate_riff_to_refinement_enabled(v);
  return migrated;
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

}  // namespace

std::string settings_too_large_error(size_t bytes) {
  return std::string(kSettingsTooLargePrefix) + std::to_string(bytes) + " bytes, more than the " +
         std::to_string(kMaxSettingsBytes) + " a settings file may hold; nothing was changed";
}

void register_configured_keys(const AppSettings& s) {
  std::vector<std::string> keys;
  for (const auto& [_, c] : s.cloud_stt_configs) keys.push_back(c.api_key);
  for (const auto& [_, c] : s.cloud_polish_configs) keys.push_back(c.api_key);
  keys.push_back(s.local_polish_runtime.api_key);
  secrets::set_configured(std::move(keys));
}

fs::path get_settings_path() { return AppPaths::data_dir() / "settings.json"; }

AppSettings load_settings_from_disk() {
  const fs::path path = get_settings_path();
  std::error_code ec;
  // A link that leads nowhere (its disk not mounted) is no missing file: it
  // is kept aside below like any file that cannot be read.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) {
    log::info("settings_not_found", {{"path", path}});
    return AppSettings::defaults();
  }

  auto text = read_whole_file(path);
  if (!text && fs::is_symlink(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) {
    // Kept on a disk that is not there now: the link stays for the next start
    // and no save replaces it (write_target).
    log::warn("settings_read_failed", {{"path", path}, {"error", text.error()}});
    startup_notices::add({"settings_set_aside", std::string(), text.error()});
    return AppSettings::defaults();
  }
  if (!text) {
    log::warn("settings_read_failed", {{"path", path}, {"error", text.error()}});
    tell_unreadable(path, text.error());
    return AppSettings::defaults();
  }

  auto parsed = parse_settings_text(*text);
  if (!parsed) {
    log::warn("settings_parse_failed", {{"error", parsed.error()}});
    tell_unreadable(path, parsed.error());
    return AppSettings::defaults();
  }
  register_configured_keys(parsed->settings);
  if (parsed->salvaged) {
    log::warn("settings_parse_failed-kept_readable",
              {{"error", parsed->strict_error}, {"reset", reset_summary(*parsed)}});
    // The user's file stays in place until what was kept is safely written
    // over it, and a copy of it is kept aside first; when either cannot be
    // written, the program runs on what was kept and the file stays as it is.
    std::optional<fs::path> kept;
    if (auto copy = keep_copy_aside(path, *text); !copy) {
      log::warn("settings_keep_copy_failed", {{"error", copy.error()}});
    } else if (auto w = write_settings_file(parsed->settings); !w) {
      log::warn("settings_write_back_failed", {{"error", w.error()}});
      (void)confined::remove_inside(fs::absolute(*copy), fs::absolute(path.parent_path()));
    } else {
      log::warn("settings_kept_aside", {{"path", path}, {"backup", *copy}});
      prune_set_aside(path, {}, *copy);
      kept = std::move(*copy);
    }
    startup_notices::add({"settings_partly_reset", kept ? kept->string() : std::string(), reset_summary(*parsed)});
    return std::move(parsed->settings);
  }
  if (parsed->direct) {
    log::info("settings_loaded", {{"path", path}});
    return std::move(parsed->settings);
  }
  log::info("settings_loaded-migrated", {{"path", path}, {"migrated", parsed->migrated}});
  if (parsed->migrated) (void)write_settings_file(parsed->settings);
  return std::move(parsed->settings);
}

std::expected<ParsedSettings, std::string> parse_settings_text(std::string_view text) {
  // Deep nesting would exhaust the stack when the migrations copy values.
  if (!json_input::nesting_within(text)) return std::unexpected(json_input::too_deep_error());
  if (!json_input::object_members_within(text, kMaxSettingsObjectMembers))
    return std::unexpected("an object holds more than " + std::to_string(kMaxSettingsObjectMembers) + " members");
  Json value = Json::parse(text, nullptr, false);
  // Values and member names the parser cannot take at all (a number beyond a
  // double, bytes that are not UTF-8) are given up one by one, not with the
  // whole file.
  std::optional<NeutralisedText> neutralised;
  if (value.is_discarded()) {
    neutralised = neutralise_unreadable_values(text);
    if (neutralised) {
      Json rest = Json::parse(neutralised->text, nullptr, false);
      if (rest.is_discarded())
        neutralised.reset();
      else
        value = std::move(rest);
    }
  }
  if (value.is_discarded()) {
    auto direct = from_json_text<AppSettings>(text);
    if (!direct) return std::unexpected(direct.error());
    return ParsedSettings{.settings = std::move(*direct), .direct = true};
  }
  if (!value.is_object() && !value.is_null())
    return std::unexpected("expected a JSON object at the top level, found " + std::string(json_kind(value)));
  std::vector<std::string> unreadable;
  const bool migrated = run_migrations(value, unreadable);
  ParsedSettings out{.migrated = migrated};
  std::vector<ValuePath> salvage_reset;
  if (auto settings = from_json<AppSettings>(value)) {
    out.settings = std::move(*settings);
  } else {
    auto salvaged = salvage_settings(value);
    if (!salvaged) return std::unexpected(settings.error());
    out.settings = std::move(salvaged->settings);
    salvage_reset = std::move(salvaged->reset);
    out.strict_error = std::move(settings.error());
  }
  // A file can hold any number of them: the first few are named, the rest counted.
  auto name = [&out](std::string text) {
    if (out.reset.size() < kNamedResets)
      out.reset.push_back(std::move(text));
    else
      ++out.reset_more;
  };
  for (const auto& path : salvage_reset) {
    if (out.reset.size() < kNamedResets)
      name(value_path_name(path));
    else
      ++out.reset_more;
  }
  // A value given up before the read is named once, unless the read named
  // the record that held it.
  if (neutralised) {
    auto given_up = find_unreadable(text, neutralised->where, salvage_reset, kNamedResets - out.reset.size());
    for (const auto& path : given_up.named) name(value_path_name(path));
    out.reset_more += given_up.more;
  }
  for (auto& item : unreadable) name(std::move(item));
  for (auto& item : setting_rules::reset_refused(out.settings)) name(std::move(item));
  if (!out.reset.empty()) {
    out.salvaged = true;
    if (out.strict_error.empty()) out.strict_error = "values that cannot be read or are not allowed";
  }
  return out;
}

std::string reset_summary(const ParsedSettings& parsed) {
  std::string out = joined(parsed.reset);
  if (parsed.reset_more > 0) out += " and " + std::to_string(parsed.reset_more) + " more";
  return out;
}

std::expected<void, std::string> write_settings_file(const AppSettings& settings) {
  const fs::path path = get_settings_path();
  if (fs::path dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::string text;
  try {
    text = to_pretty_json(settings);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The reader refuses a larger file at the next start: never write one.
  if (text.size() > kMaxSettingsBytes) return std::unexpected(settings_too_large_error(text.size()));
  // Masked from here on, whether or not the write succeeds: the key is in use.
  register_configured_keys(settings);
  auto target = write_target(path);
  if (!target) return std::unexpected(target.error());
  return replace_file_atomically(*target, text);
}

std::expected<void, std::string> save_settings_internal(AppState& state) {
  auto settings = state.settings.lock();
  auto written = write_settings_file(*settings);
  if (!written) return written;
  log::info("settings_saved_to_disk");
  return {};
}

}  // namespace murmex
