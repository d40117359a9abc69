#pragma once
// One polish call against the local OpenAI-compatible server: the model file
// check, the short fixed system prompt, the chat request (streamed when a
// preview is wanted) and the answer as a PolishResult.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "polish_engine/traits.h"

namespace murmex {

struct LocalHttpPolishConfig {
  PolishRequest request;
  std::string model_file;
  std::string model_alias;
  std::string_view engine;  // log tag, e.g. "polish:qwen"
  uint64_t min_model_size_mb = 0;
  bool disable_thinking = false;
  PolishEngineType engine_type = PolishEngineType::Qwen;
};

boost::asio::awaitable<std::expected<PolishResult, std::string>> polish_via_local_http(LocalHttpPolishConfig config);

// MURMEX_LOCAL_POLISH_BASE_URL when not blank (unchanged), else the default.
std::string local_base_url();
// MURMEX_LOCAL_POLISH_API_KEY trimmed; absent when blank.
std::optional<std::string> local_api_key();
std::string local_api_url(std::string_view base_url);
std::string local_models_url(std::string_view base_url);

// The time limit of a request without one: 12 s up to 500 characters, 5 s
// more per started 800 beyond, at most 30 s.
std::chrono::seconds fallback_timeout(std::string_view text);
std::string build_local_system_prompt(const SystemContext& context, bool disable_thinking);
std::expected<void, std::string> validate_model_file(const std::filesystem::path& path, std::string_view model_file,
                                                     uint64_t min_model_size_mb, std::string_view engine);
// After "</think>" (trimmed); nothing for an unclosed "<think>"; else unchanged.
std::optional<std::string> strip_think_block(std::string_view text);

}  // namespace murmex
