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
#include "utils/downloader.h"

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

  // Makes one catalogue model usable: downloads its files (model host, then
  // mirror), unpacks the Qwen3-ASR archive, or prepares the on-device model.
  // Returns the last file's path (see provisioning.cpp); "cancelled" when the
  // flag stopped it.
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_model(
      EngineType engine_type, std::string model_name, downloader::ProgressCallback progress,
      downloader::CancelFlag cancel);
  // Start-up: when no catalogue model is present, downloads the language's
  // default; then makes sure the voice-activity model is there.
  boost::asio::awaitable<std::expected<void, std::string>> ensure_default_model(std::string configured_model,
                                                                               std::string language);
  // The model start-up would download: the language's default when no
  // catalogue model is present, else none.
  const models::SttModelDef* missing_default_model(const std::string& configured_model,
                                                   const std::string& language) const;
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_vad_model();
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_vad_model(
      downloader::CancelFlag cancel);
  // Removes a model's files (the model directory; for the on-device model its
  // marker and the package cache). Synchronous.
  std::expected<void, std::string> delete_model(EngineType engine_type, const std::string& model_name);

  // The cached on-device engine (no language hint).
  std::expected<AneEngine, std::string> ane_engine();

  // One batch recognition through the cache.
  boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> transcribe(EngineType engine_type,
                                                                                     TranscriptionRequest request);
  // Loads a downloaded model into the cache (no language hint). Blocking.
  std::expected<void, std::string> load_model(EngineType engine_type, const std::string& model_name);

 private:
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_qwen3_asr_model(
      std::string model_name, downloader::ProgressCallback progress, downloader::CancelFlag cancel);
  ModelInfo model_info(const models::SttModelDef& row) const;

  std::filesystem::path models_dir_;
  mutable std::mutex slot_mutex_;
  std::optional<std::pair<EngineCacheKey, EngineInstance>> slot_;
  mutable std::mutex provider_mutex_;
  InferenceProvider provider_ = InferenceProvider::Cpu;
};

// Unpacks a .tar.bz2 into destination, refusing (mid-way, what was written
// stays for the caller to remove) members outside it, links pointing out of
// it, devices, pipes and sockets, and more than 4 GiB in all. Folders are
// made 0700 and files 0600 whatever the archive says.
std::expected<void, std::string> extract_tar_bz2_archive(const std::filesystem::path& archive,
                                                         const std::filesystem::path& destination);
// Total size of the files below dir (links not followed); 0 when unreadable.
uint64_t dir_size_bytes(const std::filesystem::path& dir);

inline constexpr uint64_t kQwen3AsrArchiveBytes = 878'702'423;
inline constexpr std::string_view kQwen3AsrArchiveName = "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2";
inline constexpr std::string_view kQwen3AsrTopDir = "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25";
// Below the release host (download_config::release_host_base).
inline constexpr std::string_view kQwen3AsrArchivePath =
    "/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2";
// The model host account publishing the sherpa-onnx exports.
inline constexpr std::string_view kSherpaModelAccount = "csukuangfj";

}  // namespace murmex
