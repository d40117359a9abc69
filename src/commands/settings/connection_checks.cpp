#include "commands/settings/connection_checks.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/registry.h"
#include "commands/settings/provider_schema.h"
#include "logging/log.h"
#include "polish_engine/cloud/engine.h"
#include "state/app_state.h"
#include "utils/http_status.h"
#include "utils/runtime.h"

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong
// deallocation when it inlines these frames: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmex::checks {

namespace asio = boost::asio;

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool is_absolute_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

std::mutex g_factory_mutex;
SttClientFactory& factory() {
  static auto* f = new SttClientFactory();
  return *f;
}

template <typename Config>
std::optional<std::pair<std::string, std::string>> validate(std::span<const provider_schema::ProviderSchema> table,
                                                            std::string_view unsupported_prefix, const Config& c,
                                                            std::string_view (*value_of)(const Config&,
                                                                                          std::string_view)) {
  const auto* schema = provider_schema::find(table, c.provider_type);
  if (!schema) return std::make_pair(std::string(unsupported_prefix) + c.provider_type, "unsupported_provider");
  for (const auto& field : schema->fields)
    if (field.required && trim(value_of(c, field.key)).empty())
      return std::make_pair("Missing required field: " + std::string(field.name), "missing_required");
  if (!validate_cloud_url(c.base_url)) return std::make_pair(std::string("Invalid Base URL format"), "invalid_url");
  return std::nullopt;
}

std::string_view stt_value(const CloudSttConfig& c, std::string_view key) {
  if (key == "api_key") return c.api_key;
  if (key == "app_id") return c.app_id;
  if (key == "base_url") return c.base_url;
  if (key == "model") return c.model;
  if (key == "language") return c.language;
  return "";
}

std::string_view polish_value(const CloudProviderConfig& c, std::string_view key) {
  if (key == "api_key") return c.api_key;
  if (key == "base_url") return c.base_url;
  if (key == "model") return c.model;
  return "";
}

}  // namespace

CloudConnectionCheckResult CloudConnectionCheckResult::success(std::string message, uint64_t duration_ms) {
  return {true, "ok", std::move(message), duration_ms};
}

CloudConnectionCheckResult CloudConnectionCheckResult::failure(std::string_view kind, std::string message,
                                                               uint64_t duration_ms) {
  return {false, std::string(kind), std::move(message), duration_ms};
}

nlohmann::ordered_json CloudConnectionCheckResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = ok;
  j["kind"] = kind;
  j["message"] = message;
  j["duration_ms"] = duration_ms;
  return j;
}

uint64_t elapsed_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<uint64_t>(std::max<int64_t>(ms, 0));
}

bool validate_cloud_url(std::string_view text) {
  std::string t = trim(text);
  return t.empty() || is_absolute_url(t);
}

bool validate_required_url(std::string_view text) {
  std::string t = trim(text);
  return !t.empty() && is_absolute_url(t);
}

std::optional<std::pair<std::string, std::string>> validate_cloud_stt_config_for_check(const CloudSttConfig& c) {
  return validate(provider_schema::stt_provider_schemas(), "Unsupported cloud STT provider: ", c, stt_value);
}

std::optional<std::pair<std::string, std::string>> validate_cloud_polish_config_for_check(const CloudProviderConfig& c) {
  return validate(provider_schema::polish_provider_schemas(), "Unsupported cloud polish provider: ", c, polish_value);
}

std::string classify_cloud_check_error(std::string_view error) {
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (any({"timed out", "timeout"})) return "timeout";
  // A status counts only as a status: curl's connect error names the port.
  if (mentions_http_status(lower, "401") || mentions_http_status(lower, "403") ||
      any({"unauthorized", "forbidden", "invalid_api_key", "authentication", "api key", "access token"}))
    return "auth_failed";
  if (any({"model"})) return "model_failed";
  if (any({"invalid url"})) return "invalid_url";
  if (any({"unsupported"})) return "unsupported_provider";
  if (any({"dns", "network", "connection", "connect", "lookup"})) return "network_failed";
  return "provider_error";
}

std::string cloud_check_user_message(std::string_view kind) {
  if (kind == "auth_failed") return "Authentication failed. Check credentials and provider permissions.";
  if (kind == "invalid_url") return "The endpoint URL is invalid.";
  if (kind == "model_failed") return "The provider rejected the configured model.";
  if (kind == "network_failed") return "Could not reach the provider endpoint.";
  if (kind == "timeout") return "Connection check timed out.";
  if (kind == "unsupported_provider") return "This provider is not supported by the checker.";
  return "The provider rejected the connection check.";
}

std::string LocalRuntimeCheckMode::debug_text() const {
  if (!selected) return "HealthOnly";
  return "SelectedModelReady { engine_type: " + std::string(debug_name(selected->first)) + ", model_id: \"" +
         selected->second + "\" }";
}

LocalRuntimeCheckMode local_runtime_check_mode(const UnifiedPolishManager& manager, const std::string& polish_model) {
  auto engine = manager.get_engine_by_model_id(polish_model);
  std::string id = trim(polish_model);
  if (id.empty() || !engine || !manager.is_model_downloaded(*engine, id)) return {};
  return LocalRuntimeCheckMode{std::make_pair(*engine, id)};
}

void set_stt_client_factory(SttClientFactory f) {
  std::lock_guard lock(g_factory_mutex);
  factory() = std::move(f);
}

asio::awaitable<CloudConnectionCheckResult> check_active_cloud_stt_config(std::shared_ptr<AppState> state,
                                                                          Clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = Clock::now();
  bool enabled;
  CloudSttConfig config;
  std::string language;
  {
    auto s = state->settings.lock();
    enabled = s->cloud_stt_enabled;
    config = s->get_active_cloud_stt_config();
    language = s->stt_engine_language;
  }
  if (!enabled) co_return CloudConnectionCheckResult::failure("disabled", "Cloud STT is disabled.", elapsed_ms(start));
  if (auto bad = validate_cloud_stt_config_for_check(config))
    co_return CloudConnectionCheckResult::failure(bad->second, bad->first, elapsed_ms(start));

  SttClientFactory make;
  {
    std::lock_guard lock(g_factory_mutex);
    make = factory();
  }
  const std::string provider = config.provider_type;
  auto client = make ? make(config, language)
                     : std::unexpected(std::string("cloud streaming recognition is not available in this build"));
  if (!client) {
    auto kind = classify_cloud_check_error(client.error());
    co_return CloudConnectionCheckResult::failure(kind, cloud_check_user_message(kind), elapsed_ms(start));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Named locals: g++ 12 destroys temporaries inside a co_await expression twice.
  auto connecting = (*client)->connect();
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(connecting) || std::move(waiting));
  co_await (*client)->close();

  if (outcome.index() == 0) {
    auto& connected = std::get<0>(outcome);
    if (connected) {
      auto ms = elapsed_ms(start);
      log::info("cloud_stt_config_check_ok", {{"provider", provider}, {"duration_ms", ms}});
      co_return CloudConnectionCheckResult::success("Connection OK. Endpoint and credentials are usable.", ms);
    }
    auto kind = classify_cloud_check_error(connected.error());
    log::warn("cloud_stt_config_check_failed",
              {{"provider", provider}, {"kind", kind}, {"error_len", connected.error().size()}});
    co_return CloudConnectionCheckResult::failure(kind, cloud_check_user_message(kind), elapsed_ms(start));
  }
  log::warn("cloud_stt_config_check_timeout",
            {{"provider", provider},
             {"timeout_secs", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())}});
  co_return CloudConnectionCheckResult::failure("timeout", "Connection check timed out.", elapsed_ms(start));
}

asio::awaitable<CloudConnectionCheckResult> check_active_cloud_polish_config(std::shared_ptr<AppState> state) {
  const auto start = Clock::now();
  std::string provider;
  CloudProviderConfig config;
  bool enabled;
  {
    auto s = state->settings.lock();
    provider = s->active_cloud_polish_provider;
    if (auto it = s->cloud_polish_configs.find(provider); it != s->cloud_polish_configs.end()) config = it->second;
    enabled = s->cloud_polish_enabled;
  }
  config.provider_type = provider;
  if (!enabled)
    co_return CloudConnectionCheckResult::failure("disabled", "Cloud Polish is disabled.", elapsed_ms(start));
  if (auto bad = validate_cloud_polish_config_for_check(config))
    co_return CloudConnectionCheckResult::failure(bad->second, bad->first, elapsed_ms(start));

  CloudPolishEngine engine(
      CloudPolishConfig{config.provider_type, config.api_key, config.base_url, config.model, config.enable_thinking});
  auto request = [engine] { return engine.check_connection(std::chrono::seconds(10)); };
  auto r = co_await rt::spawn_blocking(std::move(request));
  if (r) {
    auto ms = elapsed_ms(start);
    log::info("cloud_polish_config_check_ok", {{"provider", provider}, {"model", config.model}, {"duration_ms", ms}});
    co_return CloudConnectionCheckResult::success("Connection OK. Endpoint, credentials, and model are usable.", ms);
  }
  // Errors are logged by length only: a provider's answer can echo the key.
  // A transfer that failed is classified by the transfer's own text: the full
  // message names the model and would always read as a model problem.
  auto kind = classify_cloud_check_error(r.error().transport ? r.error().transport_error : r.error().message);
  log::warn("cloud_polish_config_check_failed",
            {{"provider", provider}, {"model", config.model}, {"kind", kind}, {"error_len", r.error().message.size()}});
  co_return CloudConnectionCheckResult::failure(kind, cloud_check_user_message(kind), elapsed_ms(start));
}

asio::awaitable<std::expected<CloudConnectionCheckResult, std::string>> check_local_polish_runtime_config(
    std::shared_ptr<AppState> state) {
  const auto start = Clock::now();
  LocalPolishRuntimeSettings runtime;
  std::string polish_model;
  {
    auto s = state->settings.lock();
    runtime = s->local_polish_runtime;
    polish_model = s->polish_model;
  }
  if (!validate_required_url(runtime.base_url))
    co_return CloudConnectionCheckResult::failure("invalid_url", "Invalid local polish runtime URL.", elapsed_ms(start));
  auto manager = state->polish_manager;
  if (!manager) co_return std::unexpected(std::string("Local polish runtime check task failed: no polish manager"));
  const auto mode = local_runtime_check_mode(*manager, polish_model);

  std::expected<void, std::string> r;
  try {
    auto work = [manager, runtime, mode]() -> std::expected<void, std::string> {
      if (!mode.selected) return manager->check_local_runtime_config(runtime, std::chrono::seconds(3));
      if (auto c = manager->configure_local_runtime(runtime); !c) return c;
      return manager->load_model(mode.selected->first, mode.selected->second);
    };
    r = co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected("Local polish runtime check task failed: " + std::string(e.what()));
  }
  if (r) {
    auto ms = elapsed_ms(start);
    log::info("local_polish_runtime_config_check_ok", {{"mode", mode.debug_text()}, {"duration_ms", ms}});
    co_return CloudConnectionCheckResult::success(mode.selected ? "Local polish runtime is ready for the selected model."
                                                                : "Local polish runtime is reachable.",
                                                  ms);
  }
  auto kind = classify_cloud_check_error(r.error());
  log::warn("local_polish_runtime_config_check_failed", {{"kind", kind}, {"error_len", r.error().size()}});
  co_return CloudConnectionCheckResult::failure(kind, cloud_check_user_message(kind), elapsed_ms(start));
}

}  // namespace murmex::checks

namespace murmex::commands {

void register_check_commands() {
  register_async("check_active_cloud_stt_config", {},
                 [](std::shared_ptr<AppState> state, Args) -> boost::asio::awaitable<Result> {
                   auto r = co_await checks::check_active_cloud_stt_config(std::move(state));
                   co_return r.to_json();
                 });
  register_async("check_active_cloud_polish_config", {},
                 [](std::shared_ptr<AppState> state, Args) -> boost::asio::awaitable<Result> {
                   auto r = co_await checks::check_active_cloud_polish_config(std::move(state));
                   co_return r.to_json();
                 });
  register_async("check_local_polish_runtime_config", {},
                 [](std::shared_ptr<AppState> state, Args) -> boost::asio::awaitable<Result> {
                   auto r = co_await checks::check_local_polish_runtime_config(std::move(state));
                   if (!r) co_return std::unexpected(r.error());
                   co_return r->to_json();
                 });
}

}  // namespace murmex::commands
