/*
 * Answers questions about speech models from the engine manager and runs model downloads,
 * deletions and preloading. Downloads asked for by a page and the default model fetched by
 * ensure_default_model take the same path, tracked_download. It enters the model's name and a
 * cancel flag in the shared state, awaits the manager and removes both entries before it reports
 * the outcome. cancel_download reaches a running download only through that flag. Progress and
 * outcome go out as events, besides the reply to the caller.
 */
#include "commands/model.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "commands/registry.h"
#include "events/sink.h"
#include "logging/log.h"
#include "utils/runtime.h"
#include "state/app_state.h"
#include "stt_engine/ane/engine.h"
#include "stt_engine/unified_manager.h"

namespace murmex::commands {

namespace {

// Hands out a shared pointer, so a coroutine that keeps it holds the manager alive across its
// suspensions.
std::expected<std::shared_ptr<UnifiedEngineManager>, std::string> manager_of(AppState& state) {
  if (!state.engine_manager) return std::unexpected(std::string("Speech engine manager is not available"));
  return state.engine_manager;
}

// With drop_ane set, rows of the "ane" engine are left out, so a machine that cannot run them is
// not offered them.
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
  // An engine this machine does not support is answered with an empty list, in line with
  // get_models hiding its rows. An engine name that cannot be parsed is still an error.
  if (*engine == EngineType::Ane && !is_ane_supported()) return Json::array();
  return model_rows((*manager)->get_models(*engine), false);
}

Result is_model_downloaded(AppState& state, const Args& args) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  std::string name = args.str("modelName");
  // A name the manager cannot place is looked up as a Whisper model, so the page gets the result
  // of that check and not an error. Download and delete have no such fallback.
  EngineType engine = (*manager)->get_engine_by_model_name(name).value_or(EngineType::Whisper);
  return Json((*manager)->is_model_downloaded(engine, name));
}

Result is_model_downloaded_for_engine(AppState& state, const Args& args) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  auto engine = parse_engine_type(args.str("engine"));
  if (!engine) return std::unexpected(engine.error());
  // The caller names the engine here, so no lookup by model name takes place.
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

// The engine and model chosen in the settings, kept together as one value.
struct Selection {
  std::string stt_engine;
  std::string model;
};

Selection selected_model(AppState& state) {
  // Both fields are read under one lock. Two separate reads could pair the old engine with a new
  // model if the settings changed in between.
  auto settings = state.settings.lock();
  return {settings->stt_engine, settings->model};
}

// The prefix marks the engine text as coming from the stored selection, unlike the plain parse
// error for an engine passed as an argument.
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
  // The value is the manager's download check for the selected model.
  status["is_loaded"] = (*manager)->is_model_downloaded(*engine, sel.model);
  return status;
}

// Loads the model chosen in the settings. The command is registered inline, so the load runs on
// the calling thread and the reply waits for load_model to return.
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

// Clears the manager's cache without naming a model. The selection in the settings stays, so
// preload_model can load the same model again.
Result unload_model(AppState& state, const Args&) {
  auto manager = manager_of(state);
  if (!manager) return std::unexpected(manager.error());
  (*manager)->clear_cache();
  log::info("unload_model");
  return Json(nullptr);
}

// Keys of every payload below are in alphabetical order.
void emit_model_event(std::string_view event, const std::string& model, std::string_view failure_event) {
  // A failed emit is logged under the caller's failure_event and goes no further, so it does not
  // turn a finished operation into an error.
  nlohmann::ordered_json payload;
  payload["model"] = model;
  if (auto r = events::emit(event, payload); !r) log::error(failure_event, {{"error", r.error()}, {"model", model}});
}

}  // namespace

// The share is cut to a whole percent: 2 of 3 gives 66.67 and returns 66. An unknown size, total
// 0, returns 0 and avoids the division. Working in double keeps the factor 100 from overflowing a
// large byte count. The result is not capped, so a downloaded count above total gives more than
// 100.
uint32_t download_percent(uint64_t downloaded, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<uint32_t>(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
}

namespace {

boost::asio::awaitable<void> download_vad_in_background(std::shared_ptr<UnifiedEngineManager> manager) {
  // The cancel flag is made for this call and entered nowhere, so cancel_download cannot reach
  // this download. The manager is passed by value to stay alive while the detached coroutine runs.
  auto r = co_await manager->download_vad_model(std::make_shared<std::atomic<bool>>(false));
  if (r) {
    log::info("vad_model_auto_downloaded");
  } else {
    log::warn("vad_model_auto_download_failed", {{"error", r.error()}});
  }
}

// One download of a catalogue model, whoever asked: registered (so a second
// request is refused and can be cancelled) and told to every window through
// the progress, completion, cancellation and failure events.
boost::asio::awaitable<Result> tracked_download(std::shared_ptr<AppState> state, std::string name) {
  // The reference to name stays valid across the await because the parameter lives in the
  // coroutine's frame.
  auto fail = [&](std::string error) -> Result {
    log::error("download_model", {{"model_name", name}, {"error", error}});
    return std::unexpected(std::move(error));
  };
  auto manager = manager_of(*state);
  if (!manager) co_return fail(manager.error());
  auto start = std::chrono::steady_clock::now();
  auto engine = (*manager)->get_engine_by_model_name(name);
  if (!engine) co_return fail("Unknown model: " + name);

  // Shared between the flag map and the running download, so a cancel request from another call is
  // seen by the download.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // The check and the insert happen under one guard, so two requests for the same model cannot
    // both pass. The block ends before the await; otherwise the lock would stay held for the whole
    // download and could be released on another thread.
    auto downloading = state->downloading_models.lock();
    if (downloading->contains(name)) {
      log::warn("download_rejected-duplicate", {{"model", name}});
      co_return fail("Model " + name + " is already downloading");
    }
    // The flag map is locked while the name set is still held. Code that needs both locks at once
    // must take them in this order to avoid a deadlock.
    downloading->insert(name);
    (*state->download_cancel_flags.lock())[name] = flag;
    log::info("download_initiated", {{"model", name}, {"engine", as_str(*engine)}});
  }
  // The name is copied into the callback, so the callback does not depend on this coroutine's
  // frame.
  auto progress = std::make_shared<std::function<void(uint64_t, uint64_t)>>([name](uint64_t downloaded, uint64_t total) {
    nlohmann::ordered_json payload;
    payload["downloaded"] = downloaded;
    payload["model"] = name;
    payload["progress"] = download_percent(downloaded, total);
    payload["total"] = total;
    if (auto r = events::emit("model-download-progress", payload); !r)
      log::warn("model_download_progress_emit_failed", {{"error", r.error()}, {"model", name}});
  });
  auto result = co_await (*manager)->download_model(*engine, name, progress, flag);

  auto elapsed = std::chrono::steady_clock::now() - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Both entries go before any outcome event is sent, so a page that answers a failure or
  // cancellation event with a new request is not refused as a duplicate.
  state->downloading_models.lock()->erase(name);
  state->download_cancel_flags.lock()->erase(name);

  if (result) {
    log::info("model_download_completed",
              {{"model", name},
               {"elapsed_secs", secs},
               {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
    // A speech model's completion also triggers the voice-activity model if that is absent. It is
    // started detached, so the completion event and the reply do not wait for it, and its failure
    // is only logged.
    if (!(*manager)->is_vad_model_downloaded())
      boost::asio::co_spawn(rt::io(), download_vad_in_background(*manager), boost::asio::detached);
    emit_model_event("model-download-complete", name, "model_download_complete_emit_failed");
    co_return Json(nullptr);
  }
  // Cancellation is recognised by its error text, which must equal downloader::kCancelled. The
  // caller gets null as for a success; the cancelled event is what tells the two apart.
  if (result.error() == downloader::kCancelled) {
    log::warn("model_download_cancelled-temp_cleaned", {{"model", name}, {"elapsed_secs", secs}});
    emit_model_event("model-download-cancelled", name, "model_download_cancelled_emit_failed");
    co_return Json(nullptr);
  }
  log::error("model_download_failed", {{"model", name}, {"elapsed_secs", secs}, {"error", result.error()}});
  // Every window learns of it, not only the one whose call failed.
  nlohmann::ordered_json payload;
  payload["error"] = result.error();
  payload["model"] = name;
  if (auto r = events::emit("model-download-failed", payload); !r)
    log::error("model_download_failed_emit_failed", {{"error", r.error()}, {"model", name}});
  co_return fail(result.error());
}

// The arguments are taken by value, so they last in this frame while the download is suspended.
boost::asio::awaitable<Result> download_model(std::shared_ptr<AppState> state, Args args) {
  co_return co_await tracked_download(std::move(state), args.str("modelName"));
}

Result cancel_download(AppState& state, const Args& args) {
  const std::string name = args.str("modelName");
  // The guard is held to the end, which keeps the found entry from being erased by a finishing
  // download before its flag is set.
  auto flags = state.download_cancel_flags.lock();
  auto it = flags->find(name);
  if (it == flags->end()) return std::unexpected("No active download for model " + name);
  // This only asks for the stop. The reply goes out at once, and the cancelled event follows when
  // the download has noticed the flag and returned.
  it->second->store(true);
  return Json(nullptr);
}

Result delete_model(AppState& state, const Args& args) {
  const std::string name = args.str("modelName");
  auto fail = [&](std::string error) -> Result {
    log::error("delete_model", {{"model_name", name}, {"error", error}});
    return std::unexpected(std::move(error));
  };
  auto manager = manager_of(state);
  if (!manager) return fail(manager.error());
  auto engine = (*manager)->get_engine_by_model_name(name);
  // The engine decides where the manager deletes, so an unknown name is refused here and not
  // guessed.
  if (!engine) return fail("Unknown model: " + name);
  if (auto r = (*manager)->delete_model(*engine, name); !r) return fail(r.error());
  log::info("model_deleted", {{"model", name}});
  // Sent only after the manager has deleted the model, so windows do not drop a model whose
  // deletion failed.
  emit_model_event("model-deleted", name, "model_deleted_emit_failed");
  return Json(nullptr);
}

}  // namespace

// Downloads the default model for the language if the manager reports it missing, then sees to the
// voice-activity model. Without a manager it does nothing and reports success.
boost::asio::awaitable<std::expected<void, std::string>> ensure_default_model(std::shared_ptr<AppState> state,
                                                                             std::string language,
                                                                             std::string configured) {
  auto manager = manager_of(*state);
  if (!manager) co_return std::expected<void, std::string>{};
  // A null row means no default model has to be fetched. The row is read again after the download,
  // so it must stay valid across that await.
  if (const auto* row = (*manager)->missing_default_model(configured, language)) {
    const std::string name(row->name);
    // The guard is gone once the condition is evaluated. Should a window start the same download
    // right after, tracked_download repeats the check under its own lock and its refusal is
    // returned from here as the error.
    if (state->downloading_models.lock()->contains(name)) {
      // A window asked first: its download brings the voice-activity model too.
      log::info("default_model_already_downloading", {{"model", name}});
      co_return std::expected<void, std::string>{};
    }
    auto result = co_await tracked_download(state, name);
    if (!result) co_return std::unexpected(result.error());
    // tracked_download answers a cancelled download like a finished one, so the model's presence
    // is what decides. If it is absent, the caller gets kCancelled.
    if (!(*manager)->is_model_downloaded(row->engine, name)) co_return std::unexpected(std::string(downloader::kCancelled));
  }
  // A failure here is only a warning; the speech model is in place and the function still
  // succeeds.
  if (auto vad = co_await (*manager)->ensure_vad_model(); !vad) log::warn("vad_model_ensure_failed", {{"error", vad.error()}});
  co_return std::expected<void, std::string>{};
}

// Only download_model is asynchronous, since it suspends for the length of the transfer. The
// others answer before dispatch returns, so cancel_download can be served while a download is
// under way.
void register_model_commands() {
  register_async("download_model", {{"modelName", ArgType::String}}, download_model);
  register_inline("cancel_download", {{"modelName", ArgType::String}}, cancel_download);
  register_inline("delete_model", {{"modelName", ArgType::String}}, delete_model);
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
