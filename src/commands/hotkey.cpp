/*
 * Applies profile changes in steps: check the request, register the hotkey with the shortcut
 * manager, write the profile into the settings, save them and emit the change to the UI. Deletion
 * differs in that it edits and saves the settings before it unregisters. The first step that fails
 * ends the command with its error. A capture runs from start through optional peeks to stop or
 * cancel, and its progress is held by the manager, so the handlers here keep no state between
 * calls.
 */
#include "commands/hotkey.h"

#include "commands/registry.h"
#include "events/emitters.h"
#include "logging/log.h"
#include "shortcut/hotkey_codec.h"
#include "shortcut/manager.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "state/settings_json.h"

namespace murmex::commands {
namespace {

using shortcut::installed_shortcut_manager;

// Shared by the handlers that answer a missing manager in words; stop_hotkey_capture returns a
// code-like text of its own instead.
constexpr std::string_view kNoManager = "shortcut manager not available";

// Text the codec rejects is returned as it came, so two identical unreadable hotkeys still compare
// equal and can be reported as a conflict.
std::string canonical_or_text(std::string_view hotkey) {
  auto canonical = shortcut::canonicalize_hotkey_string(hotkey);
  return canonical ? *canonical : std::string(hotkey);
}

// The canonical text is what the manager registers, so the settings keep it
// too (and later comparisons see one spelling).
ShortcutProfile with_canonical_hotkey(ShortcutProfile profile) {
  // An empty hotkey means the profile has none. It skips the codec so that it stays empty, which
  // other checks here rely on.
  if (!profile.hotkey.empty()) profile.hotkey = canonical_or_text(profile.hotkey);
  return profile;
}

// The guard is a temporary that lives until the copy has been made. Callers get a snapshot and can
// validate against it without holding the settings lock.
ShortcutProfilesMap profiles_of(AppState& state) { return state.settings.lock()->shortcut_profiles; }

std::expected<void, std::string> emit_settings(AppState& state) {
  // The event is built from a copy, so this function holds no settings guard while it is being
  // sent.
  const AppSettings copy = state.settings.copy();
  return events::emit_settings_changed(copy);
}

ShortcutProfile read_profile(const Args& args, std::string_view key) {
  // The dispatcher has checked the value with the same reader.
  return from_json<ShortcutProfile>(args.json(key)).value_or(ShortcutProfile{});
}

// The key is only validated here and is not handed to the manager. Which profile receives the
// hotkey is decided by the key given to stop_hotkey_capture.
Result start_hotkey_capture(AppState&, const Args& args) {
  if (auto r = validate_profile_key(args.str("profileKey")); !r) return std::unexpected(r.error());
  auto manager = installed_shortcut_manager();
  if (!manager) return std::unexpected(std::string(kNoManager));
  if (auto r = manager->start_recording_capture(); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

Result stop_hotkey_capture(AppState& state, const Args& args) {
  const std::string key = args.str("profileKey");
  if (!validate_profile_key(key)) return std::unexpected("invalid_profile_key: " + key);
  auto manager = installed_shortcut_manager();
  if (!manager) return std::unexpected(std::string("shortcut_manager_not_available"));
  // The capture ends before the hotkey is checked for conflicts, so after a conflict error a new
  // capture has to be started.
  auto stopped = manager->stop_recording_capture();
  if (!stopped) return std::unexpected("stop_hotkey_capture_failed: " + stopped.error());
  // The outer result reports a failure to stop; the inner optional is empty when the capture ended
  // without a hotkey.
  if (!*stopped) return std::unexpected(std::string("no_hotkey_captured"));
  const std::string hotkey = **stopped;

  const ShortcutProfilesMap map = profiles_of(state);
  if (auto r = validate_hotkey_uniqueness(map, key, hotkey); !r) return std::unexpected(r.error());

  // Only the hotkey is new. The rest is carried over from the current profile, so that recording a
  // key does not reset the trigger mode or, for riff and custom, the action. Dictate keeps the
  // default action.
  ShortcutProfile profile;
  profile.hotkey = hotkey;
  if (key == "dictate") {
    profile.trigger_mode = map.dictate.trigger_mode;
  } else if (key == "riff") {
    profile.trigger_mode = map.riff.trigger_mode;
    profile.action = map.riff.action;
  } else {
    // The custom profile may not exist yet; recording a hotkey for it then creates one with Toggle
    // and the default action.
    profile.trigger_mode = map.custom ? map.custom->trigger_mode : TriggerMode::Toggle;
    if (map.custom) profile.action = map.custom->action;
  }
  // Registration comes before the settings are touched, so a hotkey the manager refuses is never
  // written to them.
  if (auto r = manager->register_profile(key, profile); !r)
    return std::unexpected("register_profile_failed: " + r.error());
  // The guard is released at the end of this statement, before the save begins.
  update_profile_in_map(state.settings.lock()->shortcut_profiles, key, with_canonical_hotkey(profile));
  if (auto r = save_settings_internal(state); !r) return std::unexpected("save_settings_failed: " + r.error());
  if (auto r = emit_settings(state); !r) return std::unexpected("emit_settings_changed_failed: " + r.error());
  // The page gets the hotkey as captured, which can be spelled differently from the canonical text
  // stored in the settings.
  return Json(hotkey);
}

// Answers null even without a manager; that case is only logged, so a page closing its capture
// dialog gets no error.
Result cancel_hotkey_capture(AppState&, const Args&) {
  if (auto manager = installed_shortcut_manager()) manager->cancel_recording_capture();
  else log::error("shortcut_manager_not_available");
  return Json(nullptr);
}

// Null stands for both a missing manager and nothing captured so far, which lets a page poll this
// during a capture without handling errors. The capture goes on.
Result peek_hotkey_capture(AppState&, const Args&) {
  auto manager = installed_shortcut_manager();
  if (!manager) return Json(nullptr);
  auto captured = manager->peek_recording_capture();
  return captured ? Json(*captured) : Json(nullptr);
}

Result get_shortcut_profiles(AppState& state, const Args&) { return to_json(profiles_of(state)); }

Result update_shortcut_profile(AppState& state, const Args& args) {
  const std::string key = args.str("key");
  if (auto r = validate_profile_key(key); !r) return std::unexpected(r.error());
  const ShortcutProfile profile = read_profile(args, "profile");
  // The two template rules are opposites: dictate must come without a polish template and riff
  // must have one. A custom profile may do either.
  if (key == "dictate" && profile.action.polish_template_id)
    return std::unexpected(std::string("cannot_update_dictate_template"));
  if (key == "riff" && !profile.action.polish_template_id)
    return std::unexpected(std::string("riff_template_cannot_be_null"));
  auto manager = installed_shortcut_manager();
  if (!manager) return std::unexpected(std::string(kNoManager));
  if (auto r = validate_hotkey_uniqueness(profiles_of(state), key, profile.hotkey); !r)
    return std::unexpected(r.error());
  // An empty hotkey passes the uniqueness check and removes the registration, while the profile
  // itself stays in the settings with its trigger mode and action.
  auto registered = profile.hotkey.empty() ? manager->unregister_profile(key) : manager->register_profile(key, profile);
  if (!registered) return std::unexpected(registered.error());
  const ShortcutProfile stored = with_canonical_hotkey(profile);
  update_profile_in_map(state.settings.lock()->shortcut_profiles, key, stored);
  if (auto r = save_settings_internal(state); !r) return std::unexpected(r.error());
  if (auto r = emit_settings(state); !r) return std::unexpected("failed to emit settings changed: " + r.error());
  log::info("shortcut_profile_updated", {{"key", key}, {"hotkey", stored.hotkey}});
  return Json(nullptr);
}

Result create_custom_profile(AppState& state, const Args& args) {
  auto manager = installed_shortcut_manager();
  if (!manager) return std::unexpected(std::string(kNoManager));
  const ShortcutProfile profile = read_profile(args, "profile");
  // One snapshot serves both the existence check and the conflict check, so the two judge the same
  // set of profiles.
  const ShortcutProfilesMap map = profiles_of(state);
  if (map.custom) return std::unexpected(std::string("custom_profile_already_exists"));
  if (auto r = validate_hotkey_uniqueness(map, "custom", profile.hotkey); !r) return std::unexpected(r.error());
  // A custom profile can be created without a hotkey. There is then nothing to register, and
  // update_shortcut_profile can add the hotkey later.
  if (!profile.hotkey.empty()) {
    if (auto r = manager->register_profile("custom", profile); !r) return std::unexpected(r.error());
  }
  state.settings.lock()->shortcut_profiles.custom = with_canonical_hotkey(profile);
  if (auto r = save_settings_internal(state); !r) return std::unexpected(r.error());
  if (auto r = emit_settings(state); !r) return std::unexpected("failed to emit settings changed: " + r.error());
  log::info("custom_profile_created");
  return Json(nullptr);
}

Result delete_custom_profile(AppState& state, const Args&) {
  auto manager = installed_shortcut_manager();
  if (!manager) return std::unexpected(std::string(kNoManager));
  {
    // The braces limit the guard to the check and the reset, so both happen under one lock and it
    // is free again before the save.
    auto settings = state.settings.lock();
    if (!settings->shortcut_profiles.custom) return std::unexpected(std::string("custom_profile_not_found"));
    settings->shortcut_profiles.custom.reset();
  }
  if (auto r = save_settings_internal(state); !r) return std::unexpected(r.error());
  // Runs even when the profile had an empty hotkey, which create_custom_profile does not register.
  if (auto r = manager->unregister_profile("custom"); !r) return std::unexpected(r.error());
  if (auto r = emit_settings(state); !r) return std::unexpected("failed to emit settings changed: " + r.error());
  log::info("custom_profile_deleted");
  return Json(nullptr);
}

}  // namespace

// The match is exact and case-sensitive, so "Dictate" is rejected.
std::expected<void, std::string> validate_profile_key(std::string_view key) {
  if (key == "dictate" || key == "riff" || key == "custom") return {};
  return std::unexpected("unknown_profile_key: " + std::string(key));
}

std::expected<void, std::string> validate_hotkey_uniqueness(const ShortcutProfilesMap& map, std::string_view key,
                                                            std::string_view hotkey) {
  if (hotkey.empty()) return {};
  const std::string wanted = canonical_or_text(hotkey);
  // Both sides are brought to canonical form before comparing. Profiles without a hotkey are left
  // out.
  auto taken = [&](const std::string& other) { return !other.empty() && canonical_or_text(other) == wanted; };
  // The profile being changed is skipped, so saving it again with its own hotkey passes. With key
  // "riff" and a hotkey dictate already has, this line returns "hotkey_conflict:dictate". The
  // first match in the order dictate, riff, custom is the one reported.
  if (key != "dictate" && taken(map.dictate.hotkey)) return std::unexpected(std::string("hotkey_conflict:dictate"));
  if (key != "riff" && taken(map.riff.hotkey)) return std::unexpected(std::string("hotkey_conflict:riff"));
  if (map.custom && key != "custom" && taken(map.custom->hotkey))
    return std::unexpected(std::string("hotkey_conflict:custom"));
  return {};
}

// An unknown key changes nothing and gives no sign of it, so callers validate the key first.
void update_profile_in_map(ShortcutProfilesMap& map, std::string_view key, ShortcutProfile profile) {
  if (key == "dictate") map.dictate = std::move(profile);
  else if (key == "riff") map.riff = std::move(profile);
  else if (key == "custom") map.custom = std::move(profile);
}

void register_hotkey_commands() {
  // Lets the dispatcher reject a malformed profile before a handler runs; no value means the
  // argument is fine. It uses the same from_json as read_profile, and the two must stay alike, or
  // read_profile would silently fall back to a default profile.
  register_record_reader(ArgType::ShortcutProfile, [](const Json& value) -> std::optional<std::string> {
    auto profile = from_json<ShortcutProfile>(value);
    if (!profile) return profile.error();
    return std::nullopt;
  });
  register_inline("start_hotkey_capture", {{"profileKey", ArgType::String}}, start_hotkey_capture);
  register_inline("stop_hotkey_capture", {{"profileKey", ArgType::String}}, stop_hotkey_capture);
  register_inline("cancel_hotkey_capture", {}, cancel_hotkey_capture);
  register_inline("peek_hotkey_capture", {}, peek_hotkey_capture);
  register_inline("get_shortcut_profiles", {}, get_shortcut_profiles);
  register_inline("update_shortcut_profile", {{"key", ArgType::String}, {"profile", ArgType::ShortcutProfile}},
                  update_shortcut_profile);
  register_inline("create_custom_profile", {{"profile", ArgType::ShortcutProfile}}, create_custom_profile);
  register_inline("delete_custom_profile", {}, delete_custom_profile);
}

}  // namespace murmex::commands
