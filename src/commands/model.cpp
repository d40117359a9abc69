#include "commands/model.h"

#include "commands/registry.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "stt_engine/ane/engine.h"
#include "stt_engine/unified_manager.h"

namespace murmex::commands {

namespace {

std::expected<std::shared_ptr<UnifiedEngineManager>, std::string> manager_of(AppState& state) {
  if (!state.engine_manager) return std::unexpected(std::string("Speech engine manager is not available"));
  return state.engine_manager;
}

Json model_rows(const std::vector<ModelInfo>& rows, bool drop_ane) {
  Json out = Json::array();
  for (const auto& row : rows) {
    if (drop_ane && row.engine == "ane") continue;
    out.push_back(to_json(row));
  }
  return out;
}

Result get_models(AppState& state, const Args&) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  return model_rows((*manager)->get_all_models(), !is_ane_supported());
}

Result get_models_for_engine(AppState& state, const Args& args) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  auto engine = parse_engine_type(args.str("engine"));
  if (!engine) return std::unexpected(engine.error());
  if (*engine == EngineType::Ane && !is_ane_supported()) return Json::array();
  return model_rows((*manager)->get_models(*engine), false);
}

Result is_model_downloaded(AppState& state, const Args& args) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  std::string name = args.str("modelName");
  EngineType engine = (*manager)->get_engine_by_model_name(name).value_or(EngineType::Whisper);
  return Json((*manager)->is_model_downloaded(engine, name));
}

Result is_model_downloaded_for_engine(AppState& state, const Args& args) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  auto engine = parse_engine_type(args.str("engine"));
  if (!engine) return std::unexpected(engine.error());
  return Json((*manager)->is_model_downloaded(*engine, args.str("modelName")));
}

Result recommend_models_by_language(AppState& state, const Args& args) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  Json out = Json::array();
  for (const auto& r : (*manager)->recommend_by_language(args.str("language"))) {
    Json row;  // keys in alphabetical order
    row["accuracy_score"] = r.accuracy_score;
    row["display_name"] = r.display_name;
    row["downloaded"] = r.downloaded;
    row["engine_type"] = std::string(as_str(r.engine_type));
    row["model_name"] = r.model_name;
    row["size_mb"] = r.size_mb;
    row["speed_score"] = r.speed_score;
    out.push_back(std::move(row));
  }
  return out;
}

struct Selection {
  std::string stt_engine;
  std::string model;
};

Selection selected_model(AppState& state) {
  auto settings = state.settings.lock();
  return {settings->stt_engine, settings->model};
}

std::expected<EngineType, std::string> parse_selected_engine(const std::string& stt_engine) {
  auto engine = parse_engine_type(stt_engine);
  if (!engine) return std::unexpected("Invalid engine type: " + engine.error());
  return engine;
}

Result get_model_status(AppState& state, const Args&) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  Selection sel = selected_model(state);
  auto engine = parse_selected_engine(sel.stt_engine);
  if (!engine) return std::unexpected(engine.error());
  Json status;
  status["current_model"] = sel.model;
  status["engine_type"] = sel.stt_engine;
  status["is_loaded"] = (*manager)->is_model_downloaded(*engine, sel.model);
  return status;
}

Result preload_model(AppState& state, const Args&) {
  auto fail = [](std::string error) -> Result {
    log::error("preload_model", {{"error", error}});
    return std::unexpected(std::move(error));
  };
  auto manager = manager_of(state);
  if (!manager) return fail(manager.error());
  Selection sel = selected_model(state);
  auto engine = parse_selected_engine(sel.stt_engine);
  if (!engine) return fail(engine.error());
  if (auto loaded = (*manager)->load_model(*engine, sel.model); !loaded) return fail(loaded.error());
  log::info("preload_model", {{"engine", debug_name(*engine)}, {"model", sel.model}});
  return Json(nullptr);
}

Result unload_model(AppState& state, const Args&) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  (*manager)->clear_cache();
  log::info("unload_model");
  return Json(nullptr);
}

}  // namespace

void register_model_commands() {
  register_inline("get_models", {}, get_models);
  register_inline("get_models_for_engine", {{"engine", ArgType::String}}, get_models_for_engine);
  register_inline("is_model_downloaded", {{"modelName", ArgType::String}}, is_model_downloaded);
  register_inline("is_model_downloaded_for_engine", {{"engine", ArgType::String}, {"modelName", ArgType::String}},
                  is_model_downloaded_for_engine);
  register_inline("recommend_models_by_language", {{"language", ArgType::String}}, recommend_models_by_language);
  register_inline("get_model_status", {}, get_model_status);
  register_inline("preload_model", {}, preload_model);
  register_inline("unload_model", {}, unload_model);
}

}  // namespace murmex::commands
