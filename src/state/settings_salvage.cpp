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

std::string value_path_name(const ValuePath& path) {
  std::string out;
  for (const auto& part : path) {
    if (const auto* key = std::get_if<std::string>(&part))
      out += (out.empty() ? "" : ".") + *key;
    else
      out += "[" + std::to_string(std::get<size_t>(part)) + "]";
  }
  return out;
}

std::optional<NeutralisedText> neutralise_unreadable_values(std::string_view text) {
  struct Frame {
    bool array = false;
    size_t index = 0;
    bool expect_key = false;
    std::string key{};
  };
  auto readable = [](std::string_view token) { return !Json::parse(token, nullptr, false).is_discarded(); };
  std::vector<Frame> frames;
  auto here = [&frames] {
    ValuePath path;
    for (const auto& f : frames) {
      if (f.array)
        path.emplace_back(f.index);
      else
        path.emplace_back(f.key);
    }
    return path;
  };
  NeutralisedText out;
  out.text.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      frames.push_back(Frame{.array = c == '[', .expect_key = c == '{'});
    } else if ((c == '}' || c == ']') && !frames.empty()) {
      frames.pop_back();
    } else if (c == ',' && !frames.empty()) {
      if (frames.back().array)
        ++frames.back().index;
      else
        frames.back().expect_key = true;
    } else if (c == ':' && !frames.empty()) {
      frames.back().expect_key = false;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) break;  // unterminated: left to the parser to refuse
      const std::string_view token = text.substr(i, end + 1 - i);
      const bool ok = readable(token);
      if (!frames.empty() && !frames.back().array && frames.back().expect_key) {
        // A name no setting has; it is skipped like any unknown key.
        frames.back().key = ok ? Json::parse(token).get<std::string>() : std::string("\uFFFD");
        out.text += ok ? token : std::string_view("\"\\ufffd\"");
      } else if (ok) {
        out.text += token;
      } else {
        out.where.push_back(here());
        out.text += "null";
      }
      i = end + 1;
      continue;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      const std::string_view token = text.substr(i, end - i);
      if (readable(token)) {
        out.text += token;
      } else {
        out.where.push_back(here());
        out.text += "null";
      }
      i = end;
      continue;
    }
    out.text += c;
    ++i;
  }
  if (out.where.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> drop_neutralised(SettingsJson& value, const std::vector<ValuePath>& where) {
  std::vector<std::string> names;
  for (const auto& path : where) {
    if (path.empty()) return std::nullopt;
    Json* parent = &value;
    for (size_t i = 0; parent && i + 1 < path.size(); ++i) {
      if (const auto* key = std::get_if<std::string>(&path[i])) {
        auto it = parent->is_object() ? parent->find(*key) : parent->end();
        parent = parent->is_object() && it != parent->end() ? &*it : nullptr;
      } else {
        const size_t index = std::get<size_t>(path[i]);
        parent = parent->is_array() && index < parent->size() ? &(*parent)[index] : nullptr;
      }
    }
    if (parent && parent->is_object())
      if (const auto* key = std::get_if<std::string>(&path.back())) parent->erase(*key);
    names.push_back(value_path_name(path));
  }
  return names;
}

}  // namespace murmex
