#pragma once
// The polish manager as the rest of the program drives it: the local polish
// server's configuration and lifetime, and the local model tables. Only the
// configuration is real so far; no local polish model is known, so nothing is
// ever downloaded or loaded and the server is never started.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "polish_engine/traits.h"
#include "state/settings.h"

namespace murmex {

// How the local polish server is started and reached.
struct LocalPolishRuntimeConfig {
  std::string provider_type = "llama-server";
  std::string base_url = std::string(kDefaultLocalPolishBaseUrl);
  std::optional<std::string> api_key;
  std::optional<std::string> server_command;
  std::optional<std::vector<std::string>> server_args;
  uint64_t ready_timeout_secs = 20;

  // Trims and checks the user's record. Errors: "Local polish base URL is
  // required", "Invalid local polish base URL (URL): ...", "Invalid local
  // polish server args JSON: ...".
  static std::expected<LocalPolishRuntimeConfig, std::string> from_settings(const LocalPolishRuntimeSettings& s);
  bool operator==(const LocalPolishRuntimeConfig&) const = default;
};

class UnifiedPolishManager {
 public:
  UnifiedPolishManager();

  // Installs the configuration built from `settings`; an unusable record
  // changes nothing and returns the reason.
  std::expected<void, std::string> configure_local_runtime(const LocalPolishRuntimeSettings& settings);
  LocalPolishRuntimeConfig runtime_config() const;

  // Probes the server's health (GET of its models address) within `timeout`
  // without starting it. Blocking.
  std::expected<void, std::string> check_local_runtime_config(const LocalPolishRuntimeSettings& settings,
                                                              std::chrono::seconds timeout) const;

  void stop_local_runtime();
  // True when it stopped a server that was idle for at least `idle`.
  bool stop_local_runtime_if_idle(std::chrono::steady_clock::duration idle);

  std::optional<PolishEngineType> get_engine_by_model_id(std::string_view model_id) const;
  bool is_model_downloaded(PolishEngineType engine, std::string_view model_id) const;
  // Blocking. "Model not found: " + id for a model no engine knows.
  std::expected<void, std::string> load_model(PolishEngineType engine, std::string_view model_id);

 private:
  mutable std::mutex mutex_;
  LocalPolishRuntimeConfig config_;
};

}  // namespace murmex

namespace murmex::commands {
void register_polish_commands();
}
