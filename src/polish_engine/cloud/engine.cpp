#include "polish_engine/cloud/engine.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace murmex {

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string default_endpoint(std::string_view provider) {
  if (provider == "anthropic") return "https://api.anthropic.com/v1/messages";
  if (provider == "cerebras") return "https://api.cerebras.ai/v1/chat/completions";
  if (provider == "openrouter") return "https://openrouter.ai/api/v1/chat/completions";
  return "https://api.openai.com/v1/chat/completions";
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 401 Unauthorized").
size_t status_line(char* data, size_t size, size_t count, void* out) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    std::string reason = sp2 == std::string_view::npos ? "" : trim(line.substr(sp2 + 1));
    *static_cast<std::string*>(out) = reason;
  }
  return size * count;
}

PolishRequestError plain(std::string message) { return PolishRequestError{std::move(message), false, ""}; }

}  // namespace

CloudPolishEngine::CloudPolishEngine(CloudPolishConfig config) : config_(std::move(config)) {}

std::string CloudPolishEngine::get_api_url() const {
  std::string base = trim(config_.base_url);
  return base.empty() ? default_endpoint(config_.provider_type) : base;
}

std::pair<std::string, std::string> CloudPolishEngine::get_auth_header() const {
  if (config_.provider_type == "anthropic") return {"x-api-key", config_.api_key};
  return {"Authorization", "Bearer " + config_.api_key};
}

std::string CloudPolishEngine::get_user_agent() { return std::string("murmex/") + MURMEX_VERSION; }

// Coding-plan endpoints serve thinking models that must be told not to think.
bool CloudPolishEngine::is_coding_plan_endpoint(const std::string& url) {
  return url.find("/coding/") != std::string::npos || url.find("/coding-plan") != std::string::npos;
}

std::string CloudPolishEngine::format_request_error(bool timed_out, std::string_view stage, std::string_view error,
                                                    std::chrono::seconds timeout) const {
  std::string where = "(provider=" + config_.provider_type + ", model=" + config_.model + ", url=" + get_api_url() + ")";
  if (timed_out)
    return "Cloud polish request timed out after " + std::to_string(timeout.count()) + "s during " +
           std::string(stage) + " " + where;
  return std::string(stage) + " failed " + where + ": " + std::string(error);
}

std::expected<void, PolishRequestError> CloudPolishEngine::check_connection(std::chrono::seconds timeout) const {
  if (trim(config_.api_key).empty()) return std::unexpected(plain("Cloud polish API key not configured"));
  if (trim(config_.model).empty()) return std::unexpected(plain("Cloud polish model not configured"));

  const std::string url = get_api_url();
  const bool anthropic = config_.provider_type == "anthropic";
  nlohmann::json body;  // sorted keys
  body["model"] = config_.model;
  body["max_tokens"] = 4;
  if (anthropic) {
    body["system"] = "Return ok.";
    body["messages"] = nlohmann::json::array({{{"role", "user"}, {"content", "ok"}}});
    if (!config_.enable_thinking) body["thinking"] = {{"type", "disabled"}};
  } else {
    body["messages"] = nlohmann::json::array({{{"role", "user"}, {"content", "Reply with ok."}}});
    if (is_coding_plan_endpoint(url)) body["enable_thinking"] = false;
    if (config_.provider_type == "openrouter") body["provider"] = {{"order", nlohmann::json::array({"Cerebras"})}};
  }
  log::debug(anthropic ? "cloud_polish_anthropic_check_start" : "cloud_polish_openai_check_start",
             {{"url", url}, {"model", config_.model}, {"timeout_secs", static_cast<int64_t>(timeout.count())}});

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(PolishRequestError{"connection check failed: out of memory", true, "out of memory"});
  const std::string payload = body.dump();
  auto [auth_name, auth_value] = get_auth_header();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (auth_name + ": " + auth_value).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  if (anthropic) headers = curl_slist_append(headers, "anthropic-version: 2023-06-01");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  const std::string agent = get_user_agent();
  std::string response, reason;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, status_line);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    const std::string_view stage = status > 0 ? "connection check response read" : "connection check";
    return std::unexpected(
        PolishRequestError{format_request_error(timed_out, stage, error, timeout), !timed_out, error});
  }
  if (status < 200 || status > 299) {
    // The body can echo the request, key included: only its length is logged.
    log::error("cloud_polish_check_api_error", {{"status", status}, {"body_len", response.size()}});
    std::string code = std::to_string(status) + (reason.empty() ? "" : " " + reason);
    return std::unexpected(plain("API error (" + code + "): " + response));
  }
  return {};
}

}  // namespace murmex
