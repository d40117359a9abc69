#pragma once
// The downloadable local polish models: one static table per model family
// (Qwen, LFM, Gemma, GLM) and the catalogue of the seven models with the
// minimum size at which a downloaded file counts as complete.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "polish_engine/traits.h"

namespace murmex {

struct PolishModelDef {
  std::string_view id;        // also the server's model alias
  std::string_view repo;      // "owner/name" on the model host
  std::string_view filename;  // in the repository and in the models folder
  std::string_view display_name;
  std::string_view size_label;
  // The model host first, then its mirror.
  std::vector<std::string> urls() const;
};

// One family's table and its lookups.
template <PolishEngineType Family>
struct ModelDefTable {
  static std::span<const PolishModelDef> get_all_models();
  // Exact id ("gemma-4-e2b" stands for "gemma-2b-it" in the Gemma table).
  static const PolishModelDef* from_id(std::string_view id);
  static const PolishModelDef* from_filename(std::string_view filename);
};
using QwenModelDef = ModelDefTable<PolishEngineType::Qwen>;
using LfmModelDef = ModelDefTable<PolishEngineType::Lfm>;
using GemmaModelDef = ModelDefTable<PolishEngineType::Gemma>;
using GlmModelDef = ModelDefTable<PolishEngineType::Glm>;

bool is_qwen_model(std::string_view id);
bool is_lfm_model(std::string_view id);
bool is_gemma_model(std::string_view id);
bool is_glm_model(std::string_view id);  // "glm-" prefix

// The family's row with that id (nothing for Cloud).
const PolishModelDef* model_def_of(PolishEngineType family, std::string_view id);
// Searching Qwen, LFM, Gemma, GLM in that order.
const PolishModelDef* model_def_from_filename(std::string_view filename);

// The seven downloadable models, numbered in this order.
class PolishModel {
 public:
  static constexpr size_t kCount = 7;
  static std::optional<PolishModel> from_id(std::string_view id);
  static PolishModel at(size_t index) { return PolishModel(index); }
  static std::array<PolishModel, kCount> all();

  std::string_view id() const;
  PolishEngineType engine_type() const;
  std::string_view filename() const;
  std::vector<std::string> urls() const;
  uint64_t minimum_file_bytes() const;
  bool operator==(const PolishModel&) const = default;

 private:
  explicit PolishModel(size_t index) : index_(index) {}
  const PolishModelDef& def() const;
  size_t index_;
};

std::filesystem::path get_polish_model_path_for(PolishModel model);
bool is_polish_model_downloaded_for(PolishModel model);

struct PolishModelInfo {
  std::string id;
  std::string name;
  std::string size;
  PolishEngineType engine_type;
  bool operator==(const PolishModelInfo&) const = default;
};
// Every row of the Qwen, LFM, Gemma and GLM tables, in that order.
std::vector<PolishModelInfo> get_all_polish_models();

}  // namespace murmex
