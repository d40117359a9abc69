#pragma once
// The one owner of local polishing: the four local engines, the cache of
// model files found complete, and the local polish server's runtime. The
// settings, the model commands, the start-up threads and the dictation reach
// the local server only through it.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "polish_engine/local_runtime.h"
#include "polish_engine/traits.h"
#include "state/settings.h"

namespace murmex {

// A model file that was found complete once; it holds no model and no server.
struct PolishEngineInstance {
  PolishEngineType engine_type;
  std::string model_file;
};

class UnifiedPolishManager {
 public:
  explicit UnifiedPolishManager(std::shared_ptr<LocalPolishRuntimeManager> runtime = nullptr);

  // Ids starting "qwen", "lfm", "gemma", "glm-" (in that order); else nothing.
  std::optional<PolishEngineType> get_engine_by_model_id(std::string_view model_id) const;
  // The family's file for the id (the id itself for Cloud).
  std::optional<std::string> get_model_filename(PolishEngineType engine, std::string_view model_id) const;
  bool is_model_downloaded(PolishEngineType engine, std::string_view model_id) const;

  // Errors: "Model file not found: F", "Model file not fully downloaded: F".
  std::expected<std::shared_ptr<PolishEngineInstance>, std::string> get_or_create_engine_instance(
      PolishEngineType engine, const std::string& model_file);
  // Forgets the accepted files and stops the local server.
  void clear_cache();
  // Blocking: checks the file and makes the server ready for it.
  std::expected<void, std::string> load_model(PolishEngineType engine, std::string_view model_id);

  // The engine's answer; a local request's server is made ready first (off
  // the async workers). "Engine not found: Cloud" for the cloud type.
  boost::asio::awaitable<std::expected<PolishResult, std::string>> polish(PolishEngineType engine,
                                                                          PolishRequest request);

  bool is_local_runtime_ready() const;
  void stop_local_runtime();
  bool stop_local_runtime_if_idle(std::chrono::steady_clock::duration idle);
  // An unusable record changes nothing and returns the reason.
  std::expected<void, std::string> configure_local_runtime(const LocalPolishRuntimeSettings& settings);
  LocalPolishRuntimeConfig runtime_config() const;
  // Probes the server at the settings' address without starting it. Blocking.
  std::expected<void, std::string> check_local_runtime_config(const LocalPolishRuntimeSettings& settings,
                                                              std::chrono::milliseconds timeout) const;

  const std::shared_ptr<LocalPolishRuntimeManager>& runtime() const { return runtime_; }

 private:
  std::map<PolishEngineType, std::shared_ptr<PolishEngine>> engines_;
  std::mutex instances_mutex_;
  std::map<std::pair<PolishEngineType, std::string>, std::shared_ptr<PolishEngineInstance>> instances_;
  std::shared_ptr<LocalPolishRuntimeManager> runtime_;
};

// polish_model_id_from_filename: Qwen, LFM, Gemma, GLM tables in that order.
std::optional<std::string> polish_model_id_from_filename(std::string_view file_name);
// Complete by its completion marker, with the catalogue's minimum for known ids.
bool polish_model_file_is_downloaded(std::string_view model_id, std::string_view file_name);

}  // namespace murmex
