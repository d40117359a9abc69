#pragma once
// The user's preferences: one AppSettings record lives in AppState behind the
// settings mutex. Default member values are the default record. JSON reading
// and writing live in state/settings_json.h, the file in state/settings_file.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/shortcut_profile.h"

namespace murmex {

// One cloud speech-recognition provider (value of `cloud_stt_configs`).
struct CloudSttConfig {
  bool enabled = false;
  std::string provider_type;
  std::string api_key;
  std::string app_id;
  std::string base_url;
  std::string model;
  std::string language;
  bool operator==(const CloudSttConfig&) const = default;
};

// One cloud polish provider (value of `cloud_polish_configs`).
struct CloudProviderConfig {
  bool enabled = false;
  std::string provider_type;
  std::string api_key;
  std::string base_url;
  std::string model;
  bool enable_thinking = false;
  bool verified = false;
  bool operator==(const CloudProviderConfig&) const = default;
};

inline constexpr std::string_view kDefaultLocalPolishBaseUrl = "http://127.0.0.1:8000/v1";

// How the local polish server is found, started and reached.
struct LocalPolishRuntimeSettings {
  std::string provider_type = "llama-server";
  std::string base_url = std::string(kDefaultLocalPolishBaseUrl);
  std::string api_key;
  std::string server_command;
  std::string server_args_json;
  uint64_t ready_timeout_secs = 20;
  bool operator==(const LocalPolishRuntimeSettings&) const = default;
};

// One user-written polish prompt; every field is required when read.
struct CustomPolishTemplate {
  std::string id;
  std::string name;
  std::string system_prompt;
  bool operator==(const CustomPolishTemplate&) const = default;
};

// Older single-provider layouts, read only to convert them on load.
struct LegacyCloudSttConfig {
  bool enabled = false;
  std::string provider_type;
  std::string api_key;
  std::string app_id;
  std::string base_url;
  std::string model;
  std::string language;
  bool operator==(const LegacyCloudSttConfig&) const = default;
};

struct LegacyCloudProviderConfig {
  bool enabled = false;
  std::string provider_type;
  std::string api_key;
  std::string base_url;
  std::string model;
  bool enable_thinking = false;
  bool operator==(const LegacyCloudProviderConfig&) const = default;
};

using CloudSttConfigs = std::unordered_map<std::string, CloudSttConfig>;
using CloudPolishConfigs = std::unordered_map<std::string, CloudProviderConfig>;
using CustomPolishTemplates = std::vector<CustomPolishTemplate>;

// "#1d1d1d".
std::string default_pill_background_color();
// The built-in polish system prompt (18 lines, no final line feed).
std::string_view default_polish_system_prompt();

// Fields in declaration order; that order is the order of the JSON keys.
struct AppSettings {
  ShortcutProfilesMap shortcut_profiles;
  std::string recording_mode = "hold";
  std::string model = "whisper-base";
  std::string stt_engine = "whisper";
  std::string pill_position = "bottom-center";
  std::string pill_indicator_mode = "when_recording";
  bool auto_start = false;
  bool gpu_acceleration = true;
  std::string language = "auto";
  std::string stt_engine_language = "auto";
  bool beep_on_record = true;
  std::string audio_device = "default";
  std::string polish_system_prompt = std::string(default_polish_system_prompt());
  std::string polish_model;
  std::string theme_mode = "system";
  std::string stt_engine_initial_prompt;
  bool model_resident = true;
  uint32_t idle_unload_minutes = 5;
  std::string denoise_mode = "off";
  std::string stt_engine_work_domain = "general";
  std::string stt_engine_work_domain_prompt;
  std::string stt_engine_work_subdomain;
  std::string stt_engine_user_glossary;
  std::string custom_dictionary;
  bool native_filler_removal = true;
  bool native_text_normalization = true;
  bool ane_streaming_enabled = false;
  bool analytics_opt_in = false;
  bool cloud_stt_enabled = false;
  std::string active_cloud_stt_provider = "volcengine-streaming";
  CloudSttConfigs cloud_stt_configs;
  bool cloud_polish_enabled = false;
  std::string active_cloud_polish_provider = "anthropic";
  CloudPolishConfigs cloud_polish_configs;
  LocalPolishRuntimeSettings local_polish_runtime;
  bool polish_stream_direct_typing_enabled = false;
  bool vad_enabled = false;
  bool stay_in_tray = true;
  CustomPolishTemplates polish_custom_templates;
  bool window_context_enabled = true;
  uint8_t pill_size = 2;
  std::string pill_background_color = default_pill_background_color();
  float pill_background_opacity = 1.0f;
  bool correction_memory_enabled = true;
  bool refinement_enabled = false;

  static constexpr int kFieldCount = 45;

  // The default record (same as a default-constructed one).
  static AppSettings defaults() { return {}; }

  // The active cloud speech provider's entry (empty when there is none), with
  // `enabled` and `provider_type` taken from the top-level settings.
  CloudSttConfig get_active_cloud_stt_config() const;
  // Cloud streaming recognition is on and names a known streaming provider.
  bool is_streaming_stt_active() const;
  // Stores the hotkey of the "dictate" profile.
  void set_dictate_hotkey(std::string hotkey);

  bool operator==(const AppSettings&) const = default;
};

}  // namespace murmex
