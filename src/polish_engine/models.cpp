/*
 * Holds the fixed list of local polish models and answers lookups by id, file name and family.
 * Each family has a table with repository, file name and labels, while a separate catalogue gives
 * every model an index, its family and a minimum file size. A PolishModel carries just that index
 * and reaches its table row through the catalogue's family and id, so the two lists must agree.
 * Paths, download addresses and completeness checks are all derived from these rows.
 */
#include "polish_engine/models.h"

#include "utils/download_config.h"
#include "utils/download_marker.h"
#include "utils/paths.h"

namespace murmex {

namespace {

constexpr PolishModelDef kQwen[] = {
    {"qwen3.5-0.8b", "unsloth/Qwen3.5-0.8B-GGUF", "Qwen3.5-0.8B-Q5_K_M.gguf", "Qwen3.5-0.8B", "~600MB"},
    {"qwen3.5-2b", "unsloth/Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q5_K_M.gguf", "Qwen3.5-2B", "~1.4GB"},
    {"qwen3-4b", "Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen3-4B", "~2.6GB"},
};
constexpr PolishModelDef kLfm[] = {
    {"lfm2.5-1.2b", "LiquidAI/LFM2.5-1.2B-Instruct-GGUF", "LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "LFM2.5-1.2B",
     "~770MB"},
    {"lfm2-2.6b", "LiquidAI/LFM2-2.6B-GGUF", "LFM2-2.6B-Q4_K_M.gguf", "LFM2-2.6B", "~1.6GB"},
};
constexpr PolishModelDef kGemma[] = {
    {"gemma-2b-it", "ggml-org/gemma-2b-it-Q4_K_M-GGUF", "gemma-2b-it.Q4_K_M.gguf", "Gemma 2B IT", "~1.52GB"},
};
constexpr PolishModelDef kGlm[] = {
    {"glm-4.7-flash-reap-23b-a3b", "unsloth/GLM-4.7-Flash-REAP-23B-A3B-GGUF",
     "GLM-4.7-Flash-REAP-23B-A3B-UD-Q4_K_XL.gguf", "GLM-4.7 Flash REAP 23B-A3B", "~14.2GB"},
};

// Cloud yields an empty span, so searches and loops over it simply find nothing.
std::span<const PolishModelDef> table_of(PolishEngineType family) {
  switch (family) {
    case PolishEngineType::Qwen: return kQwen;
    case PolishEngineType::Lfm: return kLfm;
    case PolishEngineType::Gemma: return kGemma;
    case PolishEngineType::Glm: return kGlm;
    case PolishEngineType::Cloud: break;
  }
  return {};
}

constexpr PolishEngineType kFamilies[] = {PolishEngineType::Qwen, PolishEngineType::Lfm, PolishEngineType::Gemma,
                                          PolishEngineType::Glm};

// The member pointer chooses the column to compare. The match is exact and case-sensitive, and the
// result points into a static table, so callers must not free it.
const PolishModelDef* find_in(std::span<const PolishModelDef> table, std::string_view PolishModelDef::*field,
                              std::string_view value) {
  for (const auto& row : table)
    if (row.*field == value) return &row;
  return nullptr;
}

// The id must also appear in the table of the same family, because PolishModel::def() looks it up
// there.
struct CatalogueRow {
  PolishEngineType family;
  std::string_view id;
  uint64_t minimum_bytes;
};
// The 64-bit type matters: 10650 * kMiB is 11,167,334,400, more than 32 bits can hold.
constexpr uint64_t kMiB = 1024 * 1024;
// A row's position is the index a PolishModel stores. The minimums lie below the tables'
// approximate sizes, for example 450 MiB (about 472 MB) against "~600MB". Multiplying before
// halving keeps the fraction: 1155 * kMiB / 2 is 577.5 MiB, or 605,552,640 bytes.
constexpr CatalogueRow kCatalogue[PolishModel::kCount] = {
    {PolishEngineType::Qwen, "qwen3.5-0.8b", 450 * kMiB},
    {PolishEngineType::Lfm, "lfm2.5-1.2b", 1155 * kMiB / 2},
    {PolishEngineType::Qwen, "qwen3.5-2b", 1050 * kMiB},
    {PolishEngineType::Lfm, "lfm2-2.6b", 1200 * kMiB},
    {PolishEngineType::Qwen, "qwen3-4b", 1950 * kMiB},
    {PolishEngineType::Gemma, "gemma-2b-it", 1140 * kMiB},
    {PolishEngineType::Glm, "glm-4.7-flash-reap-23b-a3b", 10650 * kMiB},
};

}  // namespace

std::vector<std::string> PolishModelDef::urls() const {
  return download_config::HuggingFaceSource::create(std::string(repo), std::string(filename)).into_source().urls();
}

template <PolishEngineType Family>
std::span<const PolishModelDef> ModelDefTable<Family>::get_all_models() {
  return table_of(Family);
}

template <PolishEngineType Family>
const PolishModelDef* ModelDefTable<Family>::from_id(std::string_view id) {
  // "gemma-4-e2b" is accepted as another id for the "gemma-2b-it" row, in the Gemma table only;
  // the returned row carries the latter id.
  if (Family == PolishEngineType::Gemma && id == "gemma-4-e2b") id = "gemma-2b-it";
  return find_in(table_of(Family), &PolishModelDef::id, id);
}

template <PolishEngineType Family>
const PolishModelDef* ModelDefTable<Family>::from_filename(std::string_view filename) {
  return find_in(table_of(Family), &PolishModelDef::filename, filename);
}

// The member templates are defined in this source file, so these instantiations provide the code
// other translation units link against. A new family needs its own line.
template struct ModelDefTable<PolishEngineType::Qwen>;
template struct ModelDefTable<PolishEngineType::Lfm>;
template struct ModelDefTable<PolishEngineType::Gemma>;
template struct ModelDefTable<PolishEngineType::Glm>;

bool is_qwen_model(std::string_view id) { return id.starts_with("qwen"); }
bool is_lfm_model(std::string_view id) { return id.starts_with("lfm"); }
bool is_gemma_model(std::string_view id) { return id.starts_with("gemma"); }
// The hyphen is part of the prefix, so "glm4" would not match while "glm-4" does.
bool is_glm_model(std::string_view id) { return id.starts_with("glm-"); }

// Goes through each family's from_id rather than find_in, so the Gemma alias works here as well.
const PolishModelDef* model_def_of(PolishEngineType family, std::string_view id) {
  switch (family) {
    case PolishEngineType::Qwen: return QwenModelDef::from_id(id);
    case PolishEngineType::Lfm: return LfmModelDef::from_id(id);
    case PolishEngineType::Gemma: return GemmaModelDef::from_id(id);
    case PolishEngineType::Glm: return GlmModelDef::from_id(id);
    case PolishEngineType::Cloud: break;
  }
  return nullptr;
}

// Families are searched in kFamilies order and the first match wins, so a file name should occur
// in one table only.
const PolishModelDef* model_def_from_filename(std::string_view filename) {
  for (auto family : kFamilies)
    if (auto* row = find_in(table_of(family), &PolishModelDef::filename, filename)) return row;
  return nullptr;
}

std::optional<PolishModel> PolishModel::from_id(std::string_view id) {
  // The alias is mapped again because this search reads the catalogue directly, and the catalogue
  // lists only "gemma-2b-it".
  if (id == "gemma-4-e2b") id = "gemma-2b-it";
  for (size_t i = 0; i < kCount; ++i)
    if (kCatalogue[i].id == id) return PolishModel(i);
  return std::nullopt;
}

// Written out by hand in catalogue order; a new catalogue row needs an entry here too.
std::array<PolishModel, PolishModel::kCount> PolishModel::all() {
  return {PolishModel(0), PolishModel(1), PolishModel(2), PolishModel(3),
          PolishModel(4), PolishModel(5), PolishModel(6)};
}

// Dereferences the lookup without a null test, relying on every catalogue id having a row in its
// family's table. Index 5, for instance, leads to Gemma and "gemma-2b-it".
const PolishModelDef& PolishModel::def() const {
  return *model_def_of(kCatalogue[index_].family, kCatalogue[index_].id);
}

std::string_view PolishModel::id() const { return kCatalogue[index_].id; }
PolishEngineType PolishModel::engine_type() const { return kCatalogue[index_].family; }
std::string_view PolishModel::filename() const { return def().filename; }
std::vector<std::string> PolishModel::urls() const { return def().urls(); }
uint64_t PolishModel::minimum_file_bytes() const { return kCatalogue[index_].minimum_bytes; }

std::filesystem::path get_polish_model_path_for(PolishModel model) {
  return AppPaths::models_dir() / std::string(model.filename());
}

bool is_polish_model_downloaded_for(PolishModel model) {
  // The model is passed as known without a lookup, since a PolishModel already stands for a
  // catalogue row.
  return downloader::downloaded_file_is_complete(get_polish_model_path_for(model), true, model.minimum_file_bytes());
}

// Grouped by family in table order, so all three Qwen models come first; PolishModel::all()
// follows the catalogue, where Qwen and LFM alternate at the start.
std::vector<PolishModelInfo> get_all_polish_models() {
  std::vector<PolishModelInfo> out;
  for (auto family : kFamilies)
    for (const auto& row : table_of(family))
      out.push_back({std::string(row.id), std::string(row.display_name), std::string(row.size_label), family});
  return out;
}

}  // namespace murmex
