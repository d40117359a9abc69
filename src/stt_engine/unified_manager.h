#pragma once
// The one owner of local speech recognition: the models directory, the
// selected inference provider and a single cached engine keyed by engine
// type, model, language hint and provider. Any thread may call it.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "stt_engine/ane/engine.h"
#include "stt_engine/models.h"
#include "stt_engine/provider.h"
#include "stt_engine/sherpa_onnx/engine.h"
#include "stt_engine/traits.h"

namespace murmex {

// A loaded engine; copies share it.
class EngineInstance {
 public:
  explicit EngineInstance(SherpaOnnxEngine engine) : engine_(std::move(engine)) {}
  explicit EngineInstance(AneEngine engine) : engine_(std::move(engine)) {}

  boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> transcribe(
      TranscriptionRequest request) const;

  const SherpaOnnxEngine* sherpa() const { return std::get_if<SherpaOnnxEngine>(&engine_); }
  const AneEngine* ane() const { return std::get_if<AneEngine>(&engine_); }

 private:
  std::variant<SherpaOnnxEngine, AneEngine> engine_;
};

struct EngineCacheKey {
  EngineType engine_type;
  std::string model_name;
  std::optional<std::string> language;
  InferenceProvider provider;
  bool operator==(const EngineCacheKey&) const = default;
};

// One speech model as the UI lists it.
struct ModelInfo {
  std::string name;
  std::string display_name;
  uint32_t size_mb = 0;
  std::string filename;
  bool downloaded = false;
  uint8_t speed_score = 0;
  uint8_t accuracy_score = 0;
  std::string engine;
  std::vector<std::string> languages;
};
nlohmann::ordered_json to_json(const ModelInfo& info);

struct RecommendedModel {
  EngineType engine_type;
  std::string model_name;
  std::string display_name;
  uint32_t size_mb = 0;
  uint8_t speed_score = 0;
  uint8_t accuracy_score = 0;
  bool downloaded = false;
};

class UnifiedEngineManager {
 public:
  // Creates neither directory nor engine.
  explicit UnifiedEngineManager(std::filesystem::path models_dir);

  const std::filesystem::path& models_dir() const { return models_dir_; }

  void set_provider(InferenceProvider provider);
  InferenceProvider provider() const;

  // The cached engine for the key, or a new one replacing it (built while
  // the cache mutex is held). A failure leaves the cache as it was.
  std::expected<EngineInstance, std::string> get_or_create_engine(EngineType engine_type,
                                                                  const std::string& model_name,
                                                                  const std::optional<std::string>& language_hint);
  void clear_cache();
  // The cached engine's key, if any.
  std::optional<EngineCacheKey> cached_key() const;

  // Cloud for "cloud", else the catalogue row's engine.
  std::optional<EngineType> get_engine_by_model_name(std::string_view model_name) const;
  // Empty for Cloud and Ane; models_dir / name otherwise.
  std::filesystem::path get_model_path(EngineType engine_type, std::string_view model_name) const;
  bool is_model_downloaded(EngineType engine_type, std::string_view model_name) const;
  // The configured model when downloaded, else the first downloaded
  // recommendation, else the first downloaded row, else the language default.
  std::pair<EngineType, std::string> resolve_available_model(std::string_view configured,
                                                             std::string_view language) const;

  std::vector<ModelInfo> get_models(EngineType engine_type) const;
  std::vector<ModelInfo> get_all_models() const;
  std::vector<RecommendedModel> recommend_by_language(std::string_view language) const;

  std::filesystem::path vad_model_path() const;
  bool is_vad_model_downloaded() const;

  // The cached on-device engine (no language hint).
  std::expected<AneEngine, std::string> ane_engine();

  // One batch recognition through the cache.
  boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> transcribe(EngineType engine_type,
                                                                                     TranscriptionRequest request);
  // Loads a downloaded model into the cache (no language hint). Blocking.
  std::expected<void, std::string> load_model(EngineType engine_type, const std::string& model_name);

 private:
  ModelInfo model_info(const models::SttModelDef& row) const;

  std::filesystem::path models_dir_;
  mutable std::mutex slot_mutex_;
  std::optional<std::pair<EngineCacheKey, EngineInstance>> slot_;
  mutable std::mutex provider_mutex_;
  InferenceProvider provider_ = InferenceProvider::Cpu;
};

}  // namespace murmex
