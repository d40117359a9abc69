/*
 * Chooses, builds and caches the speech engine that batch transcription runs on, and answers which
 * catalogue models are present on disk. A single slot holds the latest engine together with the
 * key it was built for, so a request with another engine type, model, language hint or provider
 * replaces it. Transcription, preloading and the Ane accessor all obtain their engine through that
 * slot. The slot and the provider setting have separate mutexes, and callers receive their own
 * copy of the instance, so the slot is not locked while audio is transcribed.
 */
#include "stt_engine/unified_manager.h"

#include "logging/log.h"
#include "utils/download_marker.h"

namespace murmex {

namespace fs = std::filesystem;

// An instance without a sherpa engine must hold an Ane one, since ane() is dereferenced without a
// check.
boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> EngineInstance::transcribe(
    TranscriptionRequest request) const {
  if (const auto* engine = sherpa()) co_return co_await engine->transcribe(std::move(request));
  co_return co_await ane()->transcribe(std::move(request));
}

nlohmann::ordered_json to_json(const ModelInfo& info) {
  nlohmann::ordered_json j;
  j["name"] = info.name;
  j["display_name"] = info.display_name;
  j["size_mb"] = info.size_mb;
  j["filename"] = info.filename;
  j["downloaded"] = info.downloaded;
  j["speed_score"] = info.speed_score;
  j["accuracy_score"] = info.accuracy_score;
  j["engine"] = info.engine;
  j["languages"] = info.languages;
  return j;
}

UnifiedEngineManager::UnifiedEngineManager(fs::path models_dir) : models_dir_(std::move(models_dir)) {
  log::info("engine_manager_initialized", {{"models_dir", models_dir_}});
}

// The cached engine is left in place. The provider is part of the cache key, so the next lookup no
// longer matches and builds a new engine.
void UnifiedEngineManager::set_provider(InferenceProvider provider) {
  std::lock_guard lock(provider_mutex_);
  if (provider == provider_) return;
  log::info("provider_updated", {{"old", as_str(provider_)}, {"new", as_str(provider)}});
  provider_ = provider;
}

InferenceProvider UnifiedEngineManager::provider() const {
  std::lock_guard lock(provider_mutex_);
  return provider_;
}

// The slot mutex is held while the engine is built, so a second caller with the same key waits and
// then finds the finished engine instead of loading the model twice. Other callers, clear_cache
// and cached_key wait as well. A failed build returns before the slot is touched, so the previous
// engine stays cached.
std::expected<EngineInstance, std::string> UnifiedEngineManager::get_or_create_engine(
    EngineType engine_type, const std::string& model_name, const std::optional<std::string>& language_hint) {
  EngineCacheKey key{engine_type, model_name, language_hint, provider()};
  std::lock_guard lock(slot_mutex_);
  if (slot_ && slot_->first == key) return slot_->second;

  std::optional<EngineInstance> created;
  switch (engine_type) {
    case EngineType::Cloud:
      return std::unexpected(std::string("Cloud STT uses streaming lifecycle, not batch transcription."));
    case EngineType::Ane: {
      auto engine = AneEngine::create();
      if (!engine) return std::unexpected(engine.error());
      created.emplace(std::move(*engine));
      break;
    }
    case EngineType::Whisper:
    case EngineType::SenseVoice:
    case EngineType::Qwen3Asr: {
      const auto* row = models::find_by_name(model_name);
      if (!row) return std::unexpected("Unknown model: " + model_name);
      // Catches a name that exists in the catalogue under another engine, such as a SenseVoice
      // model requested with Whisper, before any loading starts.
      if (row->engine != engine_type) {
        return std::unexpected("Model '" + model_name + "' is for " + std::string(debug_name(row->engine)) +
                               ", not " + std::string(debug_name(engine_type)));
      }
      // provider() locks provider_mutex_ while slot_mutex_ is already held. Code that holds
      // provider_mutex_ must therefore not take slot_mutex_, or the two could deadlock.
      auto engine = SherpaOnnxEngine::create(models_dir_, *row, language_hint, provider());
      if (!engine) return std::unexpected(engine.error());
      created.emplace(std::move(*engine));
      break;
    }
  }
  // Replaces the previous entry, dropping the slot's copy of the old engine. Callers that obtained
  // a copy earlier keep theirs.
  slot_.emplace(std::move(key), *created);
  return *created;
}

void UnifiedEngineManager::clear_cache() {
  // Declared before the lock so that it is destroyed after it: locals go in reverse order, the
  // mutex is released first, and tearing down an engine does not hold up other threads.
  std::optional<std::pair<EngineCacheKey, EngineInstance>> released;
  std::lock_guard lock(slot_mutex_);
  released.swap(slot_);
}

std::optional<EngineCacheKey> UnifiedEngineManager::cached_key() const {
  std::lock_guard lock(slot_mutex_);
  if (!slot_) return std::nullopt;
  return slot_->first;
}

// "cloud" is matched before the catalogue lookup; a name found in neither gives nullopt.
std::optional<EngineType> UnifiedEngineManager::get_engine_by_model_name(std::string_view model_name) const {
  if (model_name == "cloud") return EngineType::Cloud;
  if (const auto* row = models::find_by_name(model_name)) return row->engine;
  return std::nullopt;
}

// Cloud and Ane get an empty path, which callers must not treat as a folder. The name is joined
// without checking the catalogue or the disk.
fs::path UnifiedEngineManager::get_model_path(EngineType engine_type, std::string_view model_name) const {
  if (engine_type == EngineType::Cloud || engine_type == EngineType::Ane) return {};
  return models_dir_ / std::string(model_name);
}

// The name must be in the catalogue under this very engine type; an unknown name or a mismatch
// counts as not downloaded. One incomplete file makes the whole model count as missing.
bool UnifiedEngineManager::is_model_downloaded(EngineType engine_type, std::string_view model_name) const {
  const auto* row = models::find_by_name(model_name);
  if (!row || row->engine != engine_type) return false;
  // Ane readiness comes from its marker, so models_dir_ is not consulted.
  if (engine_type == EngineType::Ane) return asr_marker_ready();
  fs::path dir = models_dir_ / std::string(model_name);
  for (const auto& file : row->files) {
    if (!downloader::downloaded_file_is_complete(dir / std::string(file.file), true,
                                                 models::min_file_bytes(file.size_mb))) {
      return false;
    }
  }
  return true;
}

// Tries the configured model, then the recommendations for the language in their given order, then
// the first downloaded model in catalogue order. If nothing is downloaded it still returns the
// language's default, so the caller cannot take the result as proof that the model is on disk. The
// two middle steps log a warning because the user gets a different model from the one configured.
std::pair<EngineType, std::string> UnifiedEngineManager::resolve_available_model(std::string_view configured,
                                                                                  std::string_view language) const {
  if (const auto* row = models::find_by_name(configured); row && is_model_downloaded(row->engine, row->name)) {
    return {row->engine, std::string(row->name)};
  }
  for (const auto* row : models::recommend_by_language(language)) {
    if (is_model_downloaded(row->engine, row->name)) {
      log::warn("configured_model_not_downloaded_falling_back", {{"requested", configured}, {"fallback", row->name}});
      return {row->engine, std::string(row->name)};
    }
  }
  for (const auto& row : models::all()) {
    if (is_model_downloaded(row.engine, row.name)) {
      log::warn("no_recommended_model_available_using_first_downloaded",
                {{"requested", configured}, {"fallback", row.name}});
      return {row.engine, std::string(row.name)};
    }
  }
  const auto& fallback = models::default_for_language(language);
  return {fallback.engine, std::string(fallback.name)};
}

// The downloaded flag is worked out from disk state on each call, so listing models repeats the
// file checks and reflects the moment of the call.
ModelInfo UnifiedEngineManager::model_info(const models::SttModelDef& row) const {
  ModelInfo info;
  info.name = std::string(row.name);
  info.display_name = std::string(row.display_name);
  info.size_mb = row.size_mb;
  // Holds the catalogue name, which is also the folder name get_model_path appends, and not the
  // name of a single file.
  info.filename = std::string(row.name);
  info.downloaded = is_model_downloaded(row.engine, row.name);
  info.speed_score = row.speed_score;
  info.accuracy_score = row.accuracy_score;
  info.engine = std::string(as_str(row.engine));
  for (auto code : row.languages) info.languages.emplace_back(code);
  return info;
}

std::vector<ModelInfo> UnifiedEngineManager::get_models(EngineType engine_type) const {
  std::vector<ModelInfo> out;
  for (const auto& row : models::all()) {
    if (row.engine == engine_type) out.push_back(model_info(row));
  }
  return out;
}

std::vector<ModelInfo> UnifiedEngineManager::get_all_models() const {
  std::vector<ModelInfo> out;
  for (const auto& row : models::all()) out.push_back(model_info(row));
  return out;
}

std::vector<RecommendedModel> UnifiedEngineManager::recommend_by_language(std::string_view language) const {
  std::vector<RecommendedModel> out;
  for (const auto* row : models::recommend_by_language(language)) {
    // The values are matched by position, so their order has to follow the members of
    // RecommendedModel.
    out.push_back({row->engine, std::string(row->name), std::string(row->display_name), row->size_mb,
                   row->speed_score, row->accuracy_score, is_model_downloaded(row->engine, row->name)});
  }
  return out;
}

// Lies directly in the models folder, whereas recognizer models each have a subfolder.
fs::path UnifiedEngineManager::vad_model_path() const { return models_dir_ / "silero_vad.onnx"; }

bool UnifiedEngineManager::is_vad_model_downloaded() const {
  // Passes 1 as the minimum size, where recognizer files pass a minimum derived from their
  // catalogue size.
  return downloader::downloaded_file_is_complete(vad_model_path(), true, 1);
}

// Uses the same single slot as the other engines, so a call can push out a cached sherpa engine.
// The returned engine is a copy taken from the instance.
std::expected<AneEngine, std::string> UnifiedEngineManager::ane_engine() {
  auto instance = get_or_create_engine(EngineType::Ane, std::string(models::kAneModel), std::nullopt);
  if (!instance) return std::unexpected(instance.error());
  if (const auto* engine = instance->ane()) return *engine;
  return std::unexpected(std::string("expected Ane engine instance"));
}

boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> UnifiedEngineManager::transcribe(
    EngineType engine_type, TranscriptionRequest request) {
  // The label keeps what the caller asked for, "default" included, for the log entries; the name
  // actually loaded is resolved separately below. Both strings are copied out now because the
  // request is moved away later.
  std::string model_label = request.model.value_or("default");
  std::string language = request.language.value_or("auto");
  log::info("transcription_started", {{"span", "transcribe"},
                                      {"engine_type", debug_name(engine_type)},
                                      {"engine", as_str(engine_type)},
                                      {"model", model_label},
                                      {"language", language},
                                      {"samples", request.samples.size()}});

  std::string model_name = (!request.model || *request.model == "default")
                               ? std::string(models::default_for_language(language).name)
                               : *request.model;
  // "auto" becomes an absent hint. Since the hint is part of the cache key, an engine preloaded by
  // load_model, which passes none, is reused for "auto" or an unset language, while a request for
  // "en" builds another one.
  std::optional<std::string> language_hint;
  if (language != "auto") language_hint = language;

  auto span_error = [&](const std::string& error) {
    log::error("transcribe", {{"engine_type", debug_name(engine_type)}, {"model", model_label}, {"error", error}});
  };

  // Runs synchronously, so on a cache miss the calling thread is occupied until the engine has
  // been built.
  auto engine = get_or_create_engine(engine_type, model_name, language_hint);
  if (!engine) {
    span_error(engine.error());
    co_return std::unexpected(engine.error());
  }
  // The local engine copy lives in the coroutine frame, so it lasts across the await even if
  // another request replaces the slot meanwhile. The request must not be read after this move.
  auto result = co_await engine->transcribe(std::move(request));
  if (!result) {
    log::error("transcription_failed",
               {{"engine", as_str(engine_type)}, {"model", model_label}, {"error", result.error()}});
    span_error(result.error());
    co_return result;
  }
  log::info("transcription_completed", {{"engine", as_str(engine_type)},
                                        {"model", model_label},
                                        {"text_len", result->text.size()},
                                        {"duration_ms", result->total_ms}});
  // debug_for_log gives the text's length in place of the text, which keeps dictated words out of
  // this entry.
  log::info("transcribe", {{"engine_type", debug_name(engine_type)},
                           {"model", model_label},
                           {"return", result->debug_for_log()}});
  co_return result;
}

// Builds the engine now and leaves it in the slot, so a later matching transcription skips the
// load. The download check comes first so that a missing model gives a clear message and leaves
// the cached engine alone. Preloading a second model replaces the first.
std::expected<void, std::string> UnifiedEngineManager::load_model(EngineType engine_type,
                                                                  const std::string& model_name) {
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    log::error("load_model", {{"engine", debug_name(engine_type)}, {"model", model_name}, {"error", error}});
    return std::unexpected(std::move(error));
  };
  if (!is_model_downloaded(engine_type, model_name)) {
    return fail("Model '" + model_name + "' not downloaded. Please download it first.");
  }
  log::info("model_preload_started", {{"engine", debug_name(engine_type)}, {"model", model_name}});
  auto engine = get_or_create_engine(engine_type, model_name, std::nullopt);
  if (!engine) return fail(engine.error());
  log::info("model_preloaded", {{"engine", debug_name(engine_type)}, {"model", model_name}});
  log::info("load_model", {{"engine", debug_name(engine_type)}, {"model", model_name}, {"return", "()"}});
  return {};
}

}  // namespace murmex
