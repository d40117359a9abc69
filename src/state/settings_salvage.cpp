#include "state/settings_salvage.h"

#include <functional>
#include <map>

namespace murmex {

namespace {

using Json = SettingsJson;
using Reset = std::vector<std::string>;
// A value that did not read, mended as far as it can be; nothing gives it up whole.
using Repair = std::function<std::optional<Json>(const Json& value, const std::string& path, Reset& reset)>;
using Repairs = std::map<std::string, Repair, std::less<>>;

template <typename T>
T default_of() {
  if constexpr (std::is_same_v<T, AppSettings>)
    return AppSettings::defaults();
  else
    return T{};
}

std::string member_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Each member is tried alone inside the record's default object, so the
// others (and required members the file lacks) are the defaults' own.
template <typename T>
std::optional<Json> repair_record(const Json& value, const std::string& path, Reset& reset,
                                  const Repairs& nested = {}) {
  if (!value.is_object()) return std::nullopt;
  const Json defaults = to_json(default_of<T>());
  const size_t reset_before = reset.size();
  Json out = defaults;
  for (const auto& [key, member] : value.items()) {
    Json trial = defaults;
    trial[key] = member;
    if (from_json<T>(trial)) {
      out[key] = member;
      continue;
    }
    const std::string where = member_path(path, key);
    if (auto it = nested.find(key); it != nested.end()) {
      if (auto mended = it->second(member, where, reset)) {
        trial[key] = *mended;
        if (from_json<T>(trial)) {
          out[key] = std::move(*mended);
          continue;
        }
      }
    }
    reset.push_back(where);
  }
  // Every member read, yet the record did not: one it requires is missing
  // and took its default.
  if (reset.size() == reset_before && !from_json<T>(value)) reset.push_back(path.empty() ? "settings" : path);
  return out;
}

template <typename T>
Repair record_repair(Repairs nested = {}) {
  return [nested = std::move(nested)](const Json& v, const std::string& path, Reset& reset) {
    return repair_record<T>(v, path, reset, nested);
  };
}

// Provider maps: an entry keeps what reads of it.
template <typename T>
Repair map_repair() {
  return [](const Json& v, const std::string& path, Reset& reset) -> std::optional<Json> {
    if (!v.is_object()) return std::nullopt;
    Json out = Json::object();
    for (const auto& [id, entry] : v.items()) {
      if (from_json<T>(entry)) {
        out[id] = entry;
      } else if (auto mended = repair_record<T>(entry, member_path(path, id), reset)) {
        out[id] = std::move(*mended);
      } else {
        reset.push_back(member_path(path, id));
      }
    }
    return out;
  };
}

// A template is whole or not at all: one without its prompt cannot polish.
template <typename T>
Repair list_repair() {
  return [](const Json& v, const std::string& path, Reset& reset) -> std::optional<Json> {
    if (!v.is_array()) return std::nullopt;
    Json out = Json::array();
    for (size_t i = 0; i < v.size(); ++i) {
      if (from_json<T>(v[i]))
        out.push_back(v[i]);
      else
        reset.push_back(path + "[" + std::to_string(i) + "]");
    }
    return out;
  };
}

}  // namespace

std::optional<SalvagedSettings> salvage_settings(const SettingsJson& value) {
  const Repair profile = record_repair<ShortcutProfile>();
  const Repairs nested = {
      {"shortcut_profiles", record_repair<ShortcutProfilesMap>({{"dictate", profile}, {"riff", profile}, {"custom", profile}})},
      {"cloud_stt_configs", map_repair<CloudSttConfig>()},
      {"cloud_polish_configs", map_repair<CloudProviderConfig>()},
      {"local_polish_runtime", record_repair<LocalPolishRuntimeSettings>()},
      {"polish_custom_templates", list_repair<CustomPolishTemplate>()},
  };
  SalvagedSettings out;
  auto mended = repair_record<AppSettings>(value, "", out.reset, nested);
  if (!mended) return std::nullopt;
  auto settings = from_json<AppSettings>(*mended);
  if (!settings) return std::nullopt;
  out.settings = std::move(*settings);
  return out;
}

}  // namespace murmex
