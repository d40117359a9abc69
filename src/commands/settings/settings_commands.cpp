/*
 * Turns a request to change one setting into a checked, saved change of the settings record,
 * followed by its effects on the running program. update_settings copies the record under its lock
 * and has apply() edit the copy and return a Plan. The copy goes to disk first and then replaces
 * the live record. The AtOnce half of the plan runs while the lock is held, the AfterRelease half
 * once it is gone. Effects reach the rest of the program through settings_effects hooks, which may
 * be unset and are tested before use. The end of the code registers the commands that lead here.
 */
#include "commands/settings/settings_commands.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "commands/registry.h"
#include "commands/settings/effects.h"
#include "events/emitters.h"
#include "logging/log.h"
#include "polish_engine/local_runtime.h"
#include "polish_engine/manager.h"
#include "shortcut/hotkey_codec.h"
#include "state/app_state.h"
#include "state/setting_rules.h"
#include "state/settings_file.h"
#include "state/settings_json.h"
#include "utils/runtime.h"

namespace murmex::commands::settings {

namespace {

using Json = nlohmann::ordered_json;

// Keys stored as plain strings, tied to their field by a member pointer. A row here is enough to
// make a key accepted and stored: is_accepted_key and apply both walk the table. The text itself
// is not checked, so a key that needs a rule belongs in kOtherKeys with its own branch.
constexpr std::pair<std::string_view, std::string AppSettings::*> kStringKeys[] = {
    {"recording_mode", &AppSettings::recording_mode},
    {"stt_engine", &AppSettings::stt_engine},
    {"language", &AppSettings::language},
    {"audio_device", &AppSettings::audio_device},
    {"polish_system_prompt", &AppSettings::polish_system_prompt},
    {"polish_model", &AppSettings::polish_model},
    {"theme_mode", &AppSettings::theme_mode},
    {"stt_engine_initial_prompt", &AppSettings::stt_engine_initial_prompt},
    {"denoise_mode", &AppSettings::denoise_mode},
    {"stt_engine_work_domain", &AppSettings::stt_engine_work_domain},
    {"stt_engine_work_domain_prompt", &AppSettings::stt_engine_work_domain_prompt},
    {"stt_engine_work_subdomain", &AppSettings::stt_engine_work_subdomain},
    {"stt_engine_user_glossary", &AppSettings::stt_engine_user_glossary},
    {"custom_dictionary", &AppSettings::custom_dictionary},
    {"active_cloud_stt_provider", &AppSettings::active_cloud_stt_provider},
    {"active_cloud_polish_provider", &AppSettings::active_cloud_polish_provider},
    {"pill_position", &AppSettings::pill_position},
    {"pill_indicator_mode", &AppSettings::pill_indicator_mode},
};

// The same for on/off keys. Side effects are not in the table: apply picks them by key name after
// storing the value.
constexpr std::pair<std::string_view, bool AppSettings::*> kBoolKeys[] = {
    {"auto_start", &AppSettings::auto_start},
    {"native_filler_removal", &AppSettings::native_filler_removal},
    {"native_text_normalization", &AppSettings::native_text_normalization},
    {"ane_streaming_enabled", &AppSettings::ane_streaming_enabled},
    {"analytics_opt_in", &AppSettings::analytics_opt_in},
    {"cloud_stt_enabled", &AppSettings::cloud_stt_enabled},
    {"polish_stream_direct_typing_enabled", &AppSettings::polish_stream_direct_typing_enabled},
    {"vad_enabled", &AppSettings::vad_enabled},
    {"window_context_enabled", &AppSettings::window_context_enabled},
    {"correction_memory_enabled", &AppSettings::correction_memory_enabled},
    {"refinement_enabled", &AppSettings::refinement_enabled},
    {"gpu_acceleration", &AppSettings::gpu_acceleration},
    {"beep_on_record", &AppSettings::beep_on_record},
    {"model_resident", &AppSettings::model_resident},
    {"stay_in_tray", &AppSettings::stay_in_tray},
    {"cloud_polish_enabled", &AppSettings::cloud_polish_enabled},
};

// Keys with a branch of their own in apply. A name listed here without such a branch would pass
// is_accepted_key, fall through apply unchanged and still cause a file write and a
// settings-changed event.
constexpr std::string_view kOtherKeys[] = {
    "hotkey",           "shortcut_profiles", "model",        "stt_engine_language",   "idle_unload_minutes",
    "cloud_stt_configs", "cloud_polish_configs", "local_polish_runtime", "pill_size", "pill_background_color",
    "pill_background_opacity",
};

// Runs before the lock is taken, so an unknown key costs no file write and emits no event.
bool is_accepted_key(std::string_view key) {
  for (const auto& [k, _] : kStringKeys)
    if (k == key) return true;
  for (const auto& [k, _] : kBoolKeys)
    if (k == key) return true;
  return std::find(std::begin(kOtherKeys), std::end(kOtherKeys), key) != std::end(kOtherKeys);
}

// For example, invalid("pill_size", "a whole number from 1 to 5") gives "Invalid value for setting
// `pill_size`: expected a whole number from 1 to 5". Callers append a reason in brackets when they
// have one.
std::string invalid(std::string_view key, std::string_view expected) {
  return "Invalid value for setting `" + std::string(key) + "`: expected " + std::string(expected);
}

// A JSON integer that is not negative (5.0 is no integer).
std::optional<uint64_t> whole_number(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // A JSON value may hold a non-negative integer in signed form, so the sign is tested rather than
  // the storage type. Without this test -1 would come out of the conversion below as
  // 18446744073709551615.
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return std::nullopt;
  return v.get<uint64_t>();
}

// A bare key that types something would be taken from every application.
std::expected<void, std::string> global_hotkey(std::string_view key, std::string_view hotkey) {
  const auto canonical = shortcut::canonicalize_hotkey_string(hotkey);
  if (!canonical) return {};  // stored as given; its registration reports it
  // The check takes the canonical form, while callers store the text as the user gave it.
  if (auto r = shortcut::check_global_hotkey(*canonical); !r)
    return std::unexpected(invalid(key, "a hotkey with a modifier, or a function key") + " (" + r.error() + ")");
  return {};
}

// Work left for after the settings mutex is released, in running order.
struct AfterRelease {
  // An optional left empty means the change does not touch that effect. For the optional bools
  // this keeps "switch off" (false) apart from "leave alone" (empty).
  std::optional<LocalPolishRuntimeSettings> configure_runtime;
  bool stop_local_runtime = false;
  std::optional<std::string> position_pill;
  std::optional<std::string> reregister_hotkey;
  bool update_pill_visibility = false;
  std::optional<bool> tray;
  std::optional<bool> autostart;
  std::optional<bool> correction_learning;
  // Separate from the flag of the same name in AtOnce: a change of model, GPU use or residency
  // clears the cache here, a change of speech language clears it under the lock.
  bool clear_engine_cache = false;
  // Name of the model to load in the background, after any clearing of the cache.
  std::optional<std::string> preload_model;
};

// Work done while the mutex is still held, once the file is written.
struct AtOnce {
  // Holds the new gpu_acceleration value, so false is also a request to act.
  std::optional<bool> set_provider;
  bool clear_engine_cache = false;
  std::optional<bool> beep;
};

// What apply hands back. It describes the effects without running them, so nothing has happened
// yet if the file write then fails.
struct Plan {
  AtOnce at_once;
  AfterRelease after;
};

// Reads a structured value into T through from_json. A failure is logged under the key's name,
// such as "cloud_stt_configs_parse_failed", and returned with the reader's reason in brackets;
// `expected` is the phrase that completes the error message.
template <typename T>
std::expected<T, std::string> read_record(std::string_view key, const Json& value, std::string_view expected) {
  auto read = from_json<T>(value);
  if (!read) {
    // The reader describes strings by length only, so its text is safe to log.
    log::error(std::string(key) + "_parse_failed", {{"error", read.error()}});
    return std::unexpected(invalid(key, expected) + " (" + read.error() + ")");
  }
  return std::move(*read);
}

// Applies the value to `s` and says what else the change sets off; refuses a
// value the key does not accept.
std::expected<Plan, std::string> apply(AppSettings& s, AppState& state, std::string_view key, const Json& value) {
  // An empty plan is a valid result: many keys need no more than the stored value.
  Plan plan;
  for (const auto& [k, member] : kStringKeys) {
    if (k != key) continue;
    if (!value.is_string()) return std::unexpected(invalid(key, "a string"));
    s.*member = value.get<std::string>();
    // Taken from the record after the assignment above, so the pill moves to the value just
    // stored. It moves even when the position is the same as before.
    if (key == "pill_position") plan.after.position_pill = s.pill_position;
    if (key == "pill_indicator_mode") plan.after.update_pill_visibility = true;
    return plan;
  }
  for (const auto& [k, member] : kBoolKeys) {
    if (k != key) continue;
    if (!value.is_boolean()) return std::unexpected(invalid(key, "a boolean"));
    const bool v = value.get<bool>();
    // Compared before the assignment, which would otherwise hide the difference. Costly effects
    // such as clearing the engine cache depend on it.
    const bool changed = s.*member != v;
    s.*member = v;
    if (key == "gpu_acceleration" && changed) {
      // The provider is set under the lock and the cache cleared after release, so the clearing
      // comes after the switch.
      plan.at_once.set_provider = v;
      plan.after.clear_engine_cache = true;
    } else if (key == "beep_on_record" && changed) {
      plan.at_once.beep = v;
    } else if (key == "model_resident" && changed) {
      plan.after.clear_engine_cache = true;
      // Turning residency on loads the current model straight away; turning it off just clears the
      // cache.
      if (v) plan.after.preload_model = s.model;
    } else if (key == "stay_in_tray") {
      // Not tied to `changed`: sending the same value again shows or removes the tray icon again.
      // The autostart case below works the same way.
      plan.after.tray = v;
    } else if (key == "auto_start") {
      plan.after.autostart = v;
    } else if (key == "correction_memory_enabled" && changed) {
      plan.after.correction_learning = v;
    } else if (key == "cloud_polish_enabled" && v) {
      // Runs whenever cloud polishing is sent as true, even if it was on already. Turning it off
      // does not start the local runtime from here.
      plan.after.stop_local_runtime = true;
    }
    return plan;
  }
  if (key == "hotkey") {
    if (!value.is_string()) return std::unexpected(invalid(key, "a string"));
    // Checked before the record is touched. A hotkey that cannot be parsed passes this check and
    // is stored.
    if (auto r = global_hotkey(key, value.get<std::string>()); !r) return std::unexpected(r.error());
    s.set_dictate_hotkey(value.get<std::string>());
    plan.after.reregister_hotkey = value.get<std::string>();
  } else if (key == "shortcut_profiles") {
    auto profiles = read_record<ShortcutProfilesMap>(key, value, "a shortcut profile map");
    if (!profiles) return std::unexpected(profiles.error());
    // The custom profile is optional and stands as a null pointer when absent, which the loop
    // skips. One refused hotkey refuses the whole map, as the record is assigned after the loop.
    for (const ShortcutProfile* p : {&profiles->dictate, &profiles->riff, profiles->custom ? &*profiles->custom : nullptr})
      if (p)
        if (auto r = global_hotkey(key, p->hotkey); !r) return std::unexpected(r.error());
    s.shortcut_profiles = std::move(*profiles);
  } else if (key == "model") {
    if (!value.is_string()) return std::unexpected(invalid(key, "a string"));
    auto name = value.get<std::string>();
    // Choosing the model already in use neither clears the cache nor loads it again.
    if (name != s.model) {
      auto hooks = settings_effects::current();
      if (hooks.engine_for_model)
        if (auto engine = hooks.engine_for_model(state, name)) s.stt_engine = *engine;
      plan.after.clear_engine_cache = true;
      // A copy, because `name` is moved into the record below.
      plan.after.preload_model = name;
    }
    s.model = std::move(name);
  } else if (key == "stt_engine_language") {
    if (!value.is_string()) return std::unexpected(invalid(key, "a string"));
    auto lang = value.get<std::string>();
    // Must come before the move on the next line, which empties `lang`. The same language sent
    // twice leaves the cache alone.
    if (lang != s.stt_engine_language) plan.at_once.clear_engine_cache = true;
    s.stt_engine_language = std::move(lang);
  } else if (key == "idle_unload_minutes") {
    auto minutes = whole_number(value);
    // The limit is the largest uint32_t. Without it 4294967296 would be cut to 0 by the cast
    // below.
    if (!minutes || *minutes > 0xFFFFFFFFull)
      return std::unexpected(invalid(key, "a whole number of minutes from 0 to 4294967295"));
    s.idle_unload_minutes = static_cast<uint32_t>(*minutes);
  } else if (key == "cloud_stt_configs") {
    auto configs = read_record<CloudSttConfigs>(key, value, "an object of provider id to cloud speech config");
    if (!configs) return std::unexpected(configs.error());
    s.cloud_stt_configs = std::move(*configs);
  } else if (key == "cloud_polish_configs") {
    auto configs = read_record<CloudPolishConfigs>(key, value, "an object of provider id to cloud polish config");
    if (!configs) return std::unexpected(configs.error());
    s.cloud_polish_configs = std::move(*configs);
  } else if (key == "local_polish_runtime") {
    auto runtime = read_record<LocalPolishRuntimeSettings>(key, value, "a local polish runtime object");
    if (!runtime) return std::unexpected(runtime.error());
    // The Polish tab's check, here too: a relative path would run from
    // whatever folder murmex was started in. An unchanged path is not checked
    // again (its disk may just not be mounted now).
    const std::string& command = runtime->server_command;
    // The form is checked even for an unchanged path; the disk check below is skipped for an empty
    // or unchanged one. An empty `problem` means the command is accepted.
    std::string problem = setting_rules::server_command_form_allowed(command) ? "" : "not_absolute";
    if (problem.empty() && !command.empty() && command != s.local_polish_runtime.server_command)
      problem = server_command_problem(command);
    if (!problem.empty())
      return std::unexpected(invalid("local_polish_runtime.server_command",
                                     "the full path of an executable server program") +
                             " (" + problem + ")");
    // Copied here and moved on the next line; the other order would store a moved-from record.
    // `command` refers into `runtime` and must not be used after that move.
    s.local_polish_runtime = *runtime;
    plan.after.configure_runtime = std::move(*runtime);
  } else if (key == "pill_size") {
    auto size = whole_number(value);
    // The range is tested on the 64-bit value, before the narrowing: 257 would otherwise become 1
    // and pass.
    if (!size || !setting_rules::pill_size_allowed(*size))
      return std::unexpected(invalid(key, "a whole number from 1 to 5"));
    s.pill_size = static_cast<uint8_t>(*size);
  } else if (key == "pill_background_color") {
    if (!value.is_string()) return std::unexpected(invalid(key, "a string"));
    auto colour = setting_rules::pill_colour(value.get<std::string>());
    if (!colour) return std::unexpected(invalid(key, "a colour written as # and six hex digits"));
    // Stores the text that pill_colour returns, not the text that was sent.
    s.pill_background_color = std::move(*colour);
  } else if (key == "pill_background_opacity") {
    if (!value.is_number()) return std::unexpected(invalid(key, "a number"));
    // Out-of-range numbers are pulled to the nearest limit instead of refused: 0.05 is stored as
    // 0.2 and 3 as 1.0. Integers are accepted too.
    s.pill_background_opacity = static_cast<float>(std::clamp(value.get<double>(), 0.2, 1.0));
  }
  return plan;
}

// Called with the settings lock held, after the file is written and before the settings-changed
// event goes out. A hook called here must not take that lock again.
void run_at_once(AppState& state, const AtOnce& work, const settings_effects::Hooks& hooks) {
  if (work.set_provider && hooks.set_provider) hooks.set_provider(state, *work.set_provider);
  if (work.clear_engine_cache && hooks.clear_engine_cache) hooks.clear_engine_cache(state);
  if (work.beep && hooks.set_beep_enabled) hooks.set_beep_enabled(*work.beep);
}

// Swaps the "dictate" registration for the new hotkey. It locks the settings itself, so it has to
// run after update_settings has let go of them. A failure is logged and not reported to the
// caller, whose setting is already saved.
void reregister_dictate(AppState& state, const std::string& hotkey, const settings_effects::Hooks& hooks) {
  // A missing shortcut_manager_present hook counts as present; the two registration hooks are
  // required.
  if (!hooks.register_profile || !hooks.unregister_profile ||
      (hooks.shortcut_manager_present && !hooks.shortcut_manager_present())) {
    log::error("shortcut_manager_not_available");
    return;
  }
  log::info("unregistering_old_hotkey");
  // A failure here does not stop the registration below, since there may have been no old hotkey
  // to remove.
  if (auto r = hooks.unregister_profile("dictate"); !r) log::warn("old_hotkey_unregister_failed", {{"error", r.error()}});
  // The lock lives until the end of this statement, so it is not held while the hooks below run.
  TriggerMode mode = state.settings.lock()->shortcut_profiles.dictate.trigger_mode;
  ShortcutProfile profile{hotkey, mode, ShortcutAction::record(std::nullopt)};
  if (auto r = hooks.register_profile("dictate", profile); r)
    log::info("shortcut_registered", {{"hotkey", hotkey}});
  else
    log::error("shortcut_registration_failed", {{"error", r.error()}});
}

// Loads a model on the blocking pool and returns without waiting. The outcome shows up as a
// model-loaded event or, on failure, as a warning in the log.
void start_preload(AppState& state, std::string model, const settings_effects::Hooks& hooks) {
  // Used when the hook is unset or knows no engine for the model.
  std::string engine = "whisper";
  if (hooks.engine_for_model)
    if (auto e = hooks.engine_for_model(state, model)) engine = *e;
  // Copied out of `hooks`, which is a reference the task may outlive.
  auto load = hooks.load_model;
  // The task holds the engine manager, not the state: nothing waits for it.
  boost::asio::post(rt::blocking_pool(), [manager = state.engine_manager, model = std::move(model),
                                          engine = std::move(engine), load = std::move(load)] {
    // A missing load hook becomes an ordinary error, so it ends in the same warning as a failed
    // load.
    std::expected<void, std::string> r =
        load ? load(manager, engine, model) : std::unexpected(std::string("speech engine manager not available"));
    if (r) {
      // Asked first because the message needs a read of /proc, wasted when the Info level is off.
      if (log::enabled(log::Level::Info, log::target_for_file(__FILE__)))
        log::info("model_preloaded", {{"model", model}, {"mem_mb", get_process_rss_mb()}});
      events::emit_model_loaded(model);
    } else {
      log::warn("model_preload_failed", {{"model", model}, {"error", r.error()}});
    }
  });
}

// Carries out the leftovers in a fixed order. Failures are logged and do not stop later steps: the
// setting is saved by now and update_settings still reports success.
void run_after_release(AppState& state, AfterRelease work, const settings_effects::Hooks& hooks) {
  if (work.configure_runtime && state.polish_manager)
    if (auto r = state.polish_manager->configure_local_runtime(*work.configure_runtime); !r)
      log::warn("local_polish_runtime_configure_failed-settings_update", {{"error", r.error()}});
  if (work.stop_local_runtime && state.polish_manager) state.polish_manager->stop_local_runtime();
  if (work.position_pill && hooks.position_pill) hooks.position_pill(*work.position_pill);
  if (work.reregister_hotkey) reregister_dictate(state, *work.reregister_hotkey, hooks);
  if (work.update_pill_visibility && hooks.update_pill_visibility) hooks.update_pill_visibility();
  if (work.tray) {
    // The outer test asks whether the tray is concerned at all, this one which way it goes.
    if (*work.tray) {
      if (!hooks.show_tray)
        log::error("tray_show_failed", {{"error", "tray not available"}});
      else if (auto r = hooks.show_tray(); !r)
        log::error("tray_show_failed", {{"error", r.error()}});
    } else if (hooks.remove_tray) {
      hooks.remove_tray();
    }
  }
  if (work.autostart && hooks.set_autostart)
    if (auto r = hooks.set_autostart(*work.autostart); !r) log::warn("autostart_update_failed", {{"error", r.error()}});
  if (work.correction_learning && hooks.set_correction_learning_enabled)
    hooks.set_correction_learning_enabled(*work.correction_learning);
  // Must stay ahead of the preload: clearing afterwards could throw out the model just loaded.
  if (work.clear_engine_cache && hooks.clear_engine_cache) hooks.clear_engine_cache(state);
  if (work.preload_model) start_preload(state, std::move(*work.preload_model), hooks);
}

}  // namespace

// Returns a copy, so the caller can convert it at leisure without holding the lock.
AppSettings get_settings(AppState& state) { return state.settings.copy(); }

std::expected<void, std::string> update_settings(AppState& state, std::string_view key, const Json& value) {
  if (!is_accepted_key(key)) return std::unexpected("Unknown setting key: " + std::string(key));
  // Fetched once before locking, so both groups of effects use the same set of hooks.
  const auto hooks = settings_effects::current();
  AfterRelease after;
  {
    auto settings = state.settings.lock();
    // The edit is made on a copy. When apply refuses the value or the write fails, the copy is
    // dropped and the live record has not changed.
    AppSettings changed = *settings;
    auto plan = apply(changed, state, key, value);
    if (!plan) return std::unexpected(plan.error());
    // Written before the live record is replaced, so memory does not run ahead of the file. The
    // lock is held throughout, which keeps two updates from overwriting each other's key.
    if (auto written = write_settings_file(changed); !written) return std::unexpected(written.error());
    *settings = changed;
    run_at_once(state, plan->at_once, hooks);
    // The key alone is logged; the value may be a whole prompt.
    log::info("settings_updated", {{"key", key}});
    (void)events::emit_settings_changed(changed);
    // Moved out because `plan` ends with this block, while the work has to wait until the lock is
    // released at its closing brace.
    after = std::move(plan->after);
  }
  run_after_release(state, std::move(after), hooks);
  return {};
}

// The domain must match exactly, in lower case; an unknown one gives an empty list, not an error.
std::vector<std::string> get_available_subdomains(std::string_view domain) {
  if (domain == "it") return {"general", "security", "hardware", "software", "web", "ai"};
  if (domain == "legal") return {"general", "civil", "criminal", "corporate", "international"};
  if (domain == "medical") return {"general", "pharmacy", "diagnostics", "cardiology", "neurology"};
  return {};
}

// Takes the number from the VmRSS line, which the kernel gives in kB: "VmRSS:  123456 kB" gives
// 123456 / 1024 = 120, rounded down. Without /proc or that line the result is 0.
uint64_t get_process_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    uint64_t kib = 0;
    bool digits = false;
    // Skips the six characters of "VmRSS:" and the blanks after it, then stops at the first
    // character behind the digits.
    for (char c : line.substr(6)) {
      if (c >= '0' && c <= '9') {
        kib = kib * 10 + static_cast<uint64_t>(c - '0');
        digits = true;
      } else if (digits) {
        break;
      }
    }
    return digits ? kib / 1024 : 0;
  }
  return 0;
}

}  // namespace murmex::commands::settings

namespace murmex::commands {

void register_settings_commands() {
  register_inline("get_settings", {}, [](AppState& state, const Args&) -> Result {
    return to_json(settings::get_settings(state));
  });
  // The value is declared as Any because its type depends on the key; apply does the type check.
  // Success answers with JSON null.
  register_inline("update_settings", {{"key", ArgType::String}, {"value", ArgType::Any}},
                  [](AppState& state, const Args& a) -> Result {
                    if (auto r = settings::update_settings(state, a.str("key"), a.json("value")); !r)
                      return std::unexpected(r.error());
                    return Json(nullptr);
                  });
  register_stateless("get_available_subdomains", {{"domain", ArgType::String}}, [](const Args& a) -> Result {
    return Json(settings::get_available_subdomains(a.str("domain")));
  });
}

}  // namespace murmex::commands
