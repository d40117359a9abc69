/*
 * Checks that a local model's file is complete, gets the local server ready for it and hands the
 * polish request to its family's engine. Loading and polishing take the same path: a file is
 * accepted once into a mutex-guarded cache, then the shared runtime is asked to be ready for that
 * file, and in polishing the engine runs last. Failures come back as error strings at the first
 * step that refuses. The remaining runtime calls pass straight through to the runtime object.
 */
#include "polish_engine/manager.h"

#include "logging/log.h"
#include "polish_engine/local_engines.h"
#include "polish_engine/models.h"
#include "utils/download_marker.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex {

std::optional<std::string> polish_model_id_from_filename(std::string_view file_name) {
  if (auto* row = model_def_from_filename(file_name)) return std::string(row->id);
  return std::nullopt;
}

// An id in the catalogue adds its minimum size to the completeness check; an unlisted id is
// checked as unknown, with a minimum of 0.
bool polish_model_file_is_downloaded(std::string_view model_id, std::string_view file_name) {
  auto model = PolishModel::from_id(model_id);
  return downloader::downloaded_file_is_complete(AppPaths::models_dir() / std::string(file_name), model.has_value(),
                                                 model ? model->minimum_file_bytes() : 0);
}

// A null runtime makes the manager create its own; a given one is shared with the caller.
UnifiedPolishManager::UnifiedPolishManager(std::shared_ptr<LocalPolishRuntimeManager> runtime)
    : runtime_(runtime ? std::move(runtime) : std::make_shared<LocalPolishRuntimeManager>()) {
  // Cloud gets no entry here, which is why polish() answers "Engine not found" for it.
  for (auto type : {PolishEngineType::Qwen, PolishEngineType::Lfm, PolishEngineType::Gemma, PolishEngineType::Glm})
    engines_[type] = make_local_polish_engine(type);
  log::info("polish_manager_initialized", {{"engine_count", engines_.size()}});
}

// Looks at the prefix only, so an id can get a family here and still have no row in that family's
// table; get_model_filename then returns nothing.
std::optional<PolishEngineType> UnifiedPolishManager::get_engine_by_model_id(std::string_view id) const {
  if (is_qwen_model(id)) return PolishEngineType::Qwen;
  if (is_lfm_model(id)) return PolishEngineType::Lfm;
  if (is_gemma_model(id)) return PolishEngineType::Gemma;
  if (is_glm_model(id)) return PolishEngineType::Glm;
  return std::nullopt;
}

std::optional<std::string> UnifiedPolishManager::get_model_filename(PolishEngineType engine,
                                                                    std::string_view model_id) const {
  if (engine == PolishEngineType::Cloud) return std::string(model_id);
  if (auto* row = model_def_of(engine, model_id)) return std::string(row->filename);
  return std::nullopt;
}

bool UnifiedPolishManager::is_model_downloaded(PolishEngineType engine, std::string_view model_id) const {
  if (engine == PolishEngineType::Cloud) return false;
  auto* row = model_def_of(engine, model_id);
  return row && polish_model_file_is_downloaded(model_id, row->filename);
}

// The lock is held through the disk checks, so concurrent callers with the same engine and file
// end up with one shared instance.
std::expected<std::shared_ptr<PolishEngineInstance>, std::string> UnifiedPolishManager::get_or_create_engine_instance(
    PolishEngineType engine, const std::string& model_file) {
  std::lock_guard lock(instances_mutex_);
  auto key = std::make_pair(engine, model_file);
  // A hit skips the disk checks below; a file is examined again here only after clear_cache.
  if (auto it = instances_.find(key); it != instances_.end()) {
    log::info("polish_engine_cache_hit", {{"engine", debug_name(engine)}, {"model", model_file}});
    return it->second;
  }
  log::info("polish_engine_cache_miss", {{"engine", debug_name(engine)}, {"model", model_file}});
  const auto path = AppPaths::models_dir() / model_file;
  // The error_code overload doesn't throw on a file system error; it returns false, which is
  // reported as not found.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected("Model file not found: " + model_file);
  std::optional<PolishModel> model;
  if (auto id = polish_model_id_from_filename(model_file)) model = PolishModel::from_id(*id);
  // A refusal is not cached, so a download that finishes later is accepted by the next call.
  if (!downloader::downloaded_file_is_complete(path, model.has_value(), model ? model->minimum_file_bytes() : 0))
    return std::unexpected("Model file not fully downloaded: " + model_file);
  auto instance = std::make_shared<PolishEngineInstance>(PolishEngineInstance{engine, model_file});
  instances_.emplace(std::move(key), instance);
  return instance;
}

// Instances already handed out stay alive through their shared pointers; only the cache lets go of
// them.
void UnifiedPolishManager::clear_cache() {
  std::lock_guard lock(instances_mutex_);
  instances_.clear();
  runtime_->stop();
  log::info("polish_engine_cache_cleared");
}

std::expected<void, std::string> UnifiedPolishManager::load_model(PolishEngineType engine, std::string_view model_id) {
  auto file = get_model_filename(engine, model_id);
  if (!file) return std::unexpected("Model not found: " + std::string(model_id));
  // Reads the disk even when the file is already cached. Cloud ends here too: its file name is the
  // id itself, and is_model_downloaded returns false for it.
  if (!is_model_downloaded(engine, model_id)) return std::unexpected("Model file not fully downloaded: " + *file);
  if (auto instance = get_or_create_engine_instance(engine, *file); !instance)
    return std::unexpected(instance.error());
  if (auto ready = runtime_->ensure_ready(std::string(model_id), *file); !ready) return ready;
  log::info("polish_model_preloaded", {{"engine", debug_name(engine)}, {"model", model_id}});
  return {};
}

boost::asio::awaitable<std::expected<PolishResult, std::string>> UnifiedPolishManager::polish(PolishEngineType engine,
                                                                                            PolishRequest request) {
  auto it = engines_.find(engine);
  if (it == engines_.end()) co_return std::unexpected("Engine not found: " + std::string(debug_name(engine)));
  log::debug("polish_operation_start", {{"engine_type", static_cast<int>(engine)}, {"engine", debug_name(engine)}});
  // The request's model is a file name, not an id. Without one, the file check and server start
  // are skipped and the engine is called directly.
  if (request.model) {
    const std::string file = *request.model;
    if (auto instance = get_or_create_engine_instance(engine, file); !instance)
      co_return std::unexpected(instance.error());
    // Owns a runtime pointer and copies of both strings, so the job refers to nothing in the
    // coroutine while it runs on another thread.
    struct Ready {
      std::shared_ptr<LocalPolishRuntimeManager> runtime;
      std::string model_id, file;
      std::expected<void, std::string> operator()() const { return runtime->ensure_ready(model_id, file); }
    };
    // "Qwen3-4B-Q4_K_M.gguf" becomes the id "qwen3-4b"; a file in no table uses its own name as
    // the id.
    Ready job{runtime_, polish_model_id_from_filename(file).value_or(file), file};
    std::expected<void, std::string> ready;
    // An exception from the blocking job becomes an error result here instead of leaving the
    // coroutine.
    try {
      ready = co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      co_return std::unexpected("local runtime ready task failed: " + std::string(e.what()));
    }
    if (!ready) co_return std::unexpected(ready.error());
  }
  co_return co_await it->second->polish(std::move(request));
}

bool UnifiedPolishManager::is_local_runtime_ready() const { return runtime_->is_ready(); }

void UnifiedPolishManager::stop_local_runtime() { runtime_->stop(); }

bool UnifiedPolishManager::stop_local_runtime_if_idle(std::chrono::steady_clock::duration idle) {
  return runtime_->stop_if_idle(idle);
}

std::expected<void, std::string> UnifiedPolishManager::configure_local_runtime(
    const LocalPolishRuntimeSettings& settings) {
  return runtime_->configure_from_settings(settings);
}

LocalPolishRuntimeConfig UnifiedPolishManager::runtime_config() const { return runtime_->config(); }

std::expected<void, std::string> UnifiedPolishManager::check_local_runtime_config(
    const LocalPolishRuntimeSettings& settings, std::chrono::milliseconds timeout) const {
  // Builds a temporary configuration, so the one in use stays as it is whatever the probe finds.
  auto config = LocalPolishRuntimeConfig::from_settings(settings);
  if (!config) return std::unexpected(config.error());
  return runtime_->check_config(*config, timeout);
}

}  // namespace murmex
