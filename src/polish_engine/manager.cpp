#include "polish_engine/manager.h"

#include <curl/curl.h>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "utils/json_input.h"

namespace murmex {

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The URL parser's complaint, or nothing for an absolute URL it accepts.
std::optional<std::string> url_error(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return "out of memory";
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string_view debug_name(PolishEngineType type) {
  switch (type) {
    case PolishEngineType::Qwen: return "Qwen";
    case PolishEngineType::Lfm: return "Lfm";
    case PolishEngineType::Gemma: return "Gemma";
    case PolishEngineType::Glm: return "Glm";
    case PolishEngineType::Cloud: return "Cloud";
  }
  return "Cloud";
}

std::expected<LocalPolishRuntimeConfig, std::string> LocalPolishRuntimeConfig::from_settings(
    const LocalPolishRuntimeSettings& s) {
  LocalPolishRuntimeConfig c;
  c.provider_type = trim(s.provider_type);
  std::string base_url = trim(s.base_url);
  if (base_url.empty()) return std::unexpected(std::string("Local polish base URL is required"));
  if (auto why = url_error(base_url))
    return std::unexpected("Invalid local polish base URL (" + base_url + "): " + *why);
  if (base_url.ends_with('/')) base_url.pop_back();
  c.base_url = std::move(base_url);
  c.api_key = non_empty(s.api_key);
  c.server_command = non_empty(s.server_command);
  if (!s.server_args_json.empty()) {
    auto parsed = json_input::parse(s.server_args_json);
    if (!parsed) return std::unexpected("Invalid local polish server args JSON: " + parsed.error());
    const bool strings = parsed->is_array() && std::all_of(parsed->begin(), parsed->end(),
                                                          [](const nlohmann::json& a) { return a.is_string(); });
    if (!strings)
      return std::unexpected(std::string("Invalid local polish server args JSON: expected a JSON array of strings"));
    c.server_args = parsed->get<std::vector<std::string>>();
  }
  c.ready_timeout_secs = s.ready_timeout_secs == 0 ? 1 : s.ready_timeout_secs;
  return c;
}

UnifiedPolishManager::UnifiedPolishManager() { log::info("polish_manager_initialized"); }

std::expected<void, std::string> UnifiedPolishManager::configure_local_runtime(
    const LocalPolishRuntimeSettings& settings) {
  auto config = LocalPolishRuntimeConfig::from_settings(settings);
  if (!config) return std::unexpected(config.error());
  std::lock_guard lock(mutex_);
  config_ = std::move(*config);
  return {};
}

LocalPolishRuntimeConfig UnifiedPolishManager::runtime_config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::expected<void, std::string> UnifiedPolishManager::check_local_runtime_config(
    const LocalPolishRuntimeSettings& settings, std::chrono::seconds timeout) const {
  auto config = LocalPolishRuntimeConfig::from_settings(settings);
  if (!config) return std::unexpected(config.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("out of memory"));
  const std::string url = config->base_url + "/models";
  curl_slist* headers = nullptr;
  if (config->api_key) headers = curl_slist_append(headers, ("Authorization: Bearer " + *config->api_key).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = curl_easy_perform(curl.get());
  // The texts name the base address only: "models" in them would read as a model problem.
  if (rc != CURLE_OK)
    return std::unexpected("Local polish server health check at " + config->base_url + " failed: " +
                           (error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc))));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return std::unexpected("Local polish server at " + config->base_url + " answered HTTP " + std::to_string(status));
  return {};
}

// No server is ever started yet, so there is nothing to stop.
void UnifiedPolishManager::stop_local_runtime() {}

bool UnifiedPolishManager::stop_local_runtime_if_idle(std::chrono::steady_clock::duration) { return false; }

std::optional<PolishEngineType> UnifiedPolishManager::get_engine_by_model_id(std::string_view) const {
  return std::nullopt;
}

bool UnifiedPolishManager::is_model_downloaded(PolishEngineType, std::string_view) const { return false; }

std::expected<void, std::string> UnifiedPolishManager::load_model(PolishEngineType, std::string_view model_id) {
  return std::unexpected("Model not found: " + std::string(model_id));
}

}  // namespace murmex

namespace murmex::commands {

void register_polish_commands() {
  register_inline("is_polish_model_downloaded", {}, [](AppState& state, const Args&) -> Result {
    if (!state.polish_manager) return Json(false);
    return Json(state.polish_manager->is_model_downloaded(PolishEngineType::Qwen, "qwen3.5-0.8b"));
  });
}

}  // namespace murmex::commands
