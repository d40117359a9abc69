/*
 * Commands for polish models, prompt templates and the local runtime, bound to their names at the
 * end. A download puts its cancel flag into a map in the shared state under the model id, awaits
 * the downloader and takes the flag out again; the cancel command finds it there, so the map also
 * tells which ids are busy. Template edits change a copy of the settings, write it to disk and
 * only then put it in place, under one hold of the settings lock. Status lookups run on a blocking
 * worker.
 */
#include "commands/polish.h"

#include <uuid/uuid.h>

#include <chrono>

#include "commands/registry.h"
#include "events/sink.h"
#include "logging/log.h"
#include "polish_engine/compatibility.h"
#include "polish_engine/local_runtime.h"
#include "polish_engine/manager.h"
#include "polish_engine/models.h"
#include "polish_engine/templates.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "utils/confined_files.h"
#include "utils/download_marker.h"
#include "utils/downloader.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex::commands {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Polish models ----------------------------------------------------------------------

void emit_logged(std::string_view event, const Json& payload, std::string_view failure_event,
                 const std::string& model_id) {
  // A failed emit is logged and dropped, so the result of a download or deletion does not depend
  // on its event getting through.
  if (auto r = events::emit(event, payload); !r)
    log::error(failure_event, {{"error", r.error()}, {"model_id", model_id}});
}

Json model_event(const std::string& model_id) {
  Json j;
  j["model_id"] = model_id;
  return j;
}

// The cast drops the fraction: 999 of 1000 gives 99, not 100. A total of 0 is answered first
// because the division would have no meaning.
uint64_t progress_percent(uint64_t downloaded, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
}

Result get_polish_models(AppState&, const Args&) {
  // Taken once, so every row is judged against the same device profile.
  const DeviceProfile profile = DeviceProfile::current();
  Json rows = Json::array();
  for (const auto& info : get_all_polish_models()) {
    auto model = PolishModel::from_id(info.id);
    // The JSON type keeps insertion order, so the order of these assignments is the order in the
    // output.
    Json row;  // keys in alphabetical order
    row["compatibility"] = assess_polish_model_compatibility(info.id, profile).to_json();
    // An id with no matching model counts as not downloaded; the test must come first because the
    // right side dereferences it.
    row["downloaded"] = model && is_polish_model_downloaded_for(*model);
    row["id"] = info.id;
    row["latency_profile"] = polish_model_latency_profile(info.id).to_json();
    row["name"] = info.name;
    row["size"] = info.size;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Shared by both download commands. Success and cancellation both return null and differ by the
// event sent; a failure sends no event and reaches the caller as the error text.
boost::asio::awaitable<Result> download_polish_model_internal(std::shared_ptr<AppState> state, PolishModel model) {
  const auto start = Clock::now();
  const std::string id(model.id());
  // Shared between the map, where the cancel command sets it, and the downloader, which gets its
  // own pointer, so erasing the map entry does not destroy a flag still in use.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // The check and the insert happen under one hold of the lock, so two calls for the same id
    // cannot both pass. The block ends before the co_await, so the lock is not held while the
    // coroutine is suspended.
    auto flags = state->polish_download_cancel_flags.lock();
    if (flags->contains(id)) {
      log::warn("polish_download_rejected-duplicate", {{"model_id", id}});
      co_return std::unexpected("Model " + id + " is already downloading");
    }
    flags->emplace(id, flag);
    log::info("polish_model_download_initiated", {{"model_id", id}});
  }
  auto urls = model.urls();
  // The id is captured by value, so the callback does not depend on this coroutine's local copy.
  auto progress = std::make_shared<std::function<void(uint64_t, uint64_t)>>([id](uint64_t done, uint64_t total) {
    Json p;
    p["downloaded"] = done;
    p["model_id"] = id;
    p["progress"] = progress_percent(done, total);
    p["total"] = total;
    emit_logged("polish-model-download-progress", p, "polish_model_download_progress_emit_failed", id);
  });
  // The first URL is the main one and the rest become fallbacks: with three URLs, the second and
  // third are passed on. The list must not be empty, since front() and begin() + 1 both need an
  // element.
  auto options = downloader::DownloadOptions::create(urls.front(), get_polish_model_path_for(model))
                     .with_fallbacks({urls.begin() + 1, urls.end()})
                     .with_cancel_flag(flag)
                     .with_progress_callback(progress)
                     .with_model_name(id);
  options.min_size = model.minimum_file_bytes();
  std::expected<downloader::DownloadResult, std::string> result;
  // An exception is turned into an ordinary error so that the erase below still runs. Otherwise
  // the id would stay in the map and later downloads of this model would be refused as duplicates.
  try {
    result = co_await downloader::download(std::move(options));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  const auto elapsed = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Done before the outcome is announced, so a window that reacts to the event by starting the
  // download again is not refused.
  state->polish_download_cancel_flags.lock()->erase(id);
  if (result) {
    log::info("polish_model_download_completed",
              {{"model_id", id},
               {"elapsed_secs", secs},
               {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
    emit_logged("polish-model-download-complete", model_event(id), "polish_model_download_complete_emit_failed", id);
    co_return Json(nullptr);
  }
  // Cancellation arrives as an error with a fixed text, so comparing that text is what separates
  // it from a real failure.
  if (result.error() == downloader::kCancelled) {
    log::warn("polish_model_download_cancelled", {{"model_id", id}, {"elapsed_secs", secs}});
    emit_logged("polish-model-download-cancelled", model_event(id), "polish_model_download_cancelled_emit_failed",
                id);
    co_return Json(nullptr);
  }
  log::error("polish_model_download_failed", {{"model_id", id}, {"elapsed_secs", secs}, {"error", result.error()}});
  co_return std::unexpected(result.error());
}

// A missing file counts as success, so deleting twice gives no error and leftovers of a partial
// download are still cleared when the model file itself was never finished. Any other removal
// failure returns before the artifacts are touched and before the event is sent.
Result delete_polish_model_internal(PolishModel model) {
  const std::string id(model.id());
  const auto path = get_polish_model_path_for(model);
  auto removed = confined::remove_inside(path, AppPaths::models_dir());
  if (!removed.removed() && removed.kind != confined::RemoveOutcome::Kind::Missing)
    return std::unexpected("polish_model_delete_failed: " + removed.error);
  downloader::remove_download_artifacts(path);
  log::info("polish_model_deleted", {{"model_id", id}});
  emit_logged("polish-model-deleted", model_event(id), "polish_model_deleted_emit_failed", id);
  return Json(nullptr);
}

// Gives the by-id download and delete commands the same error text for an unknown id.
std::expected<PolishModel, std::string> known_model(const std::string& id) {
  auto model = PolishModel::from_id(id);
  if (!model) return std::unexpected("Unknown model: " + id);
  return *model;
}

// ---- Templates ---------------------------------------------------------------------------

std::string new_custom_template_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  // A UUID in text form has 36 characters, and uuid_unparse_lower adds a terminating zero.
  char text[37];
  uuid_unparse_lower(raw, text);
  // get_polish_template_prompt tells custom templates from built-in ones by this prefix, so the
  // two must change together.
  return "user_" + std::string(text);
}

Json template_json(const CustomPolishTemplate& t) {
  Json j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["system_prompt"] = t.system_prompt;
  return j;
}

// The prefix alone decides where to look: a "user_" id is searched only in the settings, and any
// other id only among the built-in templates. The two error texts differ accordingly.
Result get_polish_template_prompt(AppState& state, const Args& args) {
  const std::string id = args.str("templateId");
  if (id.starts_with("user_")) {
    // Held for the whole search, because the loop reads the list in place; the prompt is copied
    // into the result before the lock goes.
    auto settings = state.settings.lock();
    for (const auto& t : settings->polish_custom_templates)
      if (t.id == id) return Json(t.system_prompt);
    return std::unexpected("template not found: " + id);
  }
  if (auto t = get_template_by_id(id)) return Json(std::string(t->system_prompt));
  return std::unexpected("unknown template: " + id);
}

Result create_polish_custom_template(AppState& state, const Args& args) {
  CustomPolishTemplate t{new_custom_template_id(), args.str("name"), args.str("systemPrompt")};
  {
    // Held from the copy to the final assignment, file write included. If it were released in
    // between, two edits could start from the same old settings and the later one would undo the
    // earlier.
    auto settings = state.settings.lock();
    AppSettings next = *settings;
    next.polish_custom_templates.push_back(t);
    // A failed write returns before the assignment, so the settings in memory stay as they were
    // and still match what was last saved.
    if (auto saved = write_settings_file(next); !saved) return std::unexpected(saved.error());
    *settings = std::move(next);
  }
  log::info("polish_custom_template_created", {{"template_id", t.id}});
  // The whole template is returned because the caller does not yet know the id generated here.
  return template_json(t);
}

// Replaces the name and the prompt together, while the id and the place in the list stay the same.
// It follows the same copy, write, assign order as the create command.
Result update_polish_custom_template(AppState& state, const Args& args) {
  const std::string id = args.str("id");
  {
    auto settings = state.settings.lock();
    AppSettings next = *settings;
    auto& list = next.polish_custom_templates;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.id == id; });
    // Nothing has been changed or written yet, so an unknown id leaves both the file and the
    // settings alone.
    if (it == list.end()) return std::unexpected("template not found: " + id);
    it->name = args.str("name");
    it->system_prompt = args.str("systemPrompt");
    if (auto saved = write_settings_file(next); !saved) return std::unexpected(saved.error());
    *settings = std::move(next);
  }
  log::info("polish_custom_template_updated", {{"template_id", id}});
  return Json(nullptr);
}

Result delete_polish_custom_template(AppState& state, const Args& args) {
  const std::string id = args.str("id");
  size_t remaining;
  {
    auto settings = state.settings.lock();
    AppSettings next = *settings;
    auto& list = next.polish_custom_templates;
    // erase_if returns how many entries it removed, so 0 means that no template had this id and
    // there is nothing to save.
    auto removed = std::erase_if(list, [&](const auto& t) { return t.id == id; });
    if (removed == 0) return std::unexpected("template not found: " + id);
    // Read before the move below: list refers into next, whose contents cannot be relied on after
    // the move. The count is needed for the log line once the lock is released.
    remaining = list.size();
    if (auto saved = write_settings_file(next); !saved) return std::unexpected(saved.error());
    *settings = std::move(next);
  }
  log::info("polish_custom_template_deleted", {{"template_id", id}, {"remaining", remaining}});
  return Json(nullptr);
}

// ---- Status, preload, unload --------------------------------------------------------------

std::string_view short_engine_name(PolishEngineType type) {
  // There is no default case, so a compiler with switch warnings can point out an engine type
  // added later; until it is handled, its name is empty.
  switch (type) {
    case PolishEngineType::Qwen: return "qwen";
    case PolishEngineType::Lfm: return "lfm";
    case PolishEngineType::Gemma: return "gemma";
    case PolishEngineType::Glm: return "glm";
    case PolishEngineType::Cloud: return "cloud";
  }
  return "";
}

Json polish_status(const std::string& id, std::string_view engine, bool downloaded, bool ready) {
  Json j;
  j["current_model"] = id;
  j["engine_type"] = engine;
  j["is_downloaded"] = downloaded;
  // A ready runtime alone is not enough: with downloaded false and ready true, is_loaded is false
  // while runtime_ready is still true.
  j["is_loaded"] = downloaded && ready;
  j["runtime_ready"] = ready;
  return j;
}

boost::asio::awaitable<Result> get_polish_model_status(std::shared_ptr<AppState> state, Args) {
  const std::string id = state->settings.lock()->polish_model;
  // Having no model selected is a normal state, answered with blank fields and not with an error.
  if (id.empty()) co_return polish_status("", "", false, false);
  // The job gets a shared pointer of its own, which keeps the manager alive while the worker runs.
  auto manager = state->polish_manager;
  if (!manager) co_return std::unexpected(std::string("Polish model status task failed: no polish manager"));
  struct Job {
    std::shared_ptr<UnifiedPolishManager> manager;
    std::string id;
    Json operator()() const {
      // An id that belongs to no engine still yields a status: the engine name is empty and
      // downloaded is false, but the runtime's readiness is reported as it is.
      auto engine = manager->get_engine_by_model_id(id);
      bool downloaded = engine && manager->is_model_downloaded(*engine, id);
      bool ready = manager->is_local_runtime_ready();
      return polish_status(id, engine ? short_engine_name(*engine) : "", downloaded, ready);
    }
  };
  // A named callable: g++ 12 destroys temporaries inside co_await twice.
  Job job{manager, id};
  // Whatever the job throws is rethrown at the co_await and becomes the command's error.
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected("Polish model status task failed: " + std::string(e.what()));
  }
}

// Checks run from cheapest to costliest: a selected id, a manager, a known engine, then the load
// itself. Each failure goes through the helper, which logs it and returns the same text to the
// caller.
Result preload_polish_model(AppState& state, const Args&) {
  auto fail = [](std::string error) -> Result {
    log::error("preload_polish_model", {{"error", error}});
    return std::unexpected(std::move(error));
  };
  const std::string id = state.settings.lock()->polish_model;
  if (id.empty()) return fail("No polish model selected");
  if (!state.polish_manager) return fail("Polish manager is not available");
  auto engine = state.polish_manager->get_engine_by_model_id(id);
  if (!engine) return fail("Unknown polish model: " + id);
  if (auto r = state.polish_manager->load_model(*engine, id); !r) return fail(r.error());
  log::info("preload_polish_model", {{"engine", debug_name(*engine)}, {"model_id", id}});
  return Json(nullptr);
}

// Whether a local polish server can be had, for the Polish tab: no server
// ships with the program on Linux.
boost::asio::awaitable<Result> get_local_polish_server_status(std::shared_ptr<AppState> state, Args) {
  auto manager = state->polish_manager;
  if (!manager) co_return std::unexpected(std::string("Polish manager is not available"));
  // Only echoed back to the caller; the search itself uses the manager's runtime configuration.
  const std::string configured = state->settings.lock()->local_polish_runtime.server_command;
  struct Job {
    LocalPolishRuntimeConfig config;
    LocalServerLookup operator()() const { return find_local_polish_server(config); }
  };
  Job job{manager->runtime_config()};
  LocalServerLookup found;
  try {
    found = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected("Local polish server lookup failed: " + std::string(e.what()));
  }
  Json j;
  j["answering"] = found.answering;
  j["command"] = found.command;
  j["configured_command"] = configured;
  // Either sign is enough: a server that already answers counts as found even when no command for
  // starting one was located.
  j["found"] = found.answering || !found.command.empty();
  co_return j;
}

// Null when the path names an executable file, else the problem's code.
Result check_local_polish_server_command(AppState&, const Args& args) {
  std::string problem = server_command_problem(args.str("command"));
  if (!problem.empty()) return std::unexpected(std::move(problem));
  return Json(nullptr);
}

Result unload_polish_model(AppState& state, const Args&) {
  // Without a manager there is nothing to unload, so this still succeeds, unlike preload.
  if (state.polish_manager) state.polish_manager->clear_cache();
  log::info("unload_polish_model");
  return Json(nullptr);
}

}  // namespace

// Binds each command name to its handler and declared arguments. The declared keys must match
// those the handlers read, since Args looks them up with at(), which throws on a missing key.
void register_polish_commands() {
  register_inline("get_polish_models", {}, get_polish_models);
  register_async("get_local_polish_server_status", {}, get_local_polish_server_status);
  register_inline("check_local_polish_server_command", {{"command", ArgType::String}},
                  check_local_polish_server_command);
  register_inline("get_current_polish_model", {},
                  [](AppState& state, const Args&) -> Result { return Json(state.settings.lock()->polish_model); });
  // The commands without a model id work on the first model in the list, not on the one selected
  // in the settings.
  register_inline("is_polish_model_downloaded", {}, [](AppState&, const Args&) -> Result {
    return Json(is_polish_model_downloaded_for(PolishModel::at(0)));
  });
  register_inline("is_polish_model_downloaded_for_model", {{"modelId", ArgType::String}},
                  [](AppState&, const Args& args) -> Result {
                    // An unknown id gives false here, while the download and delete commands
                    // refuse it.
                    auto model = PolishModel::from_id(args.str("modelId"));
                    return Json(model && is_polish_model_downloaded_for(*model));
                  });
  register_async("download_polish_model", {}, [](std::shared_ptr<AppState> state, Args) {
    return download_polish_model_internal(std::move(state), PolishModel::at(0));
  });
  register_async("download_polish_model_by_id", {{"modelId", ArgType::String}},
                 [](std::shared_ptr<AppState> state, Args args) -> boost::asio::awaitable<Result> {
                   auto model = known_model(args.str("modelId"));
                   if (!model) co_return std::unexpected(model.error());
                   co_return co_await download_polish_model_internal(std::move(state), *model);
                 });
  // Only raises the flag and returns at once. The entry stays until the download coroutine has
  // ended and erased it, so a second cancel before then also succeeds, and a new download of the
  // same id is refused meanwhile.
  register_inline("cancel_polish_download", {{"modelId", ArgType::String}}, [](AppState& state, const Args& args) -> Result {
    const std::string id = args.str("modelId");
    auto flags = state.polish_download_cancel_flags.lock();
    auto it = flags->find(id);
    if (it == flags->end()) return std::unexpected("No active download for model " + id);
    it->second->store(true);
    return Json(nullptr);
  });
  register_inline("delete_polish_model", {},
                  [](AppState&, const Args&) { return delete_polish_model_internal(PolishModel::at(0)); });
  register_inline("delete_polish_model_by_id", {{"modelId", ArgType::String}}, [](AppState&, const Args& args) -> Result {
    auto model = known_model(args.str("modelId"));
    if (!model) return std::unexpected(model.error());
    return delete_polish_model_internal(*model);
  });

  // Lists the built-in templates without their prompts, which are fetched one at a time by id;
  // custom templates have a list command of their own.
  register_inline("get_polish_templates", {}, [](AppState&, const Args&) -> Result {
    Json rows = Json::array();
    for (const auto& t : get_all_templates()) {
      Json row;
      row["description"] = t.description;
      row["id"] = t.id;
      row["name"] = t.name;
      rows.push_back(std::move(row));
    }
    return rows;
  });
  register_inline("get_polish_template_prompt", {{"templateId", ArgType::String}}, get_polish_template_prompt);
  register_inline("create_polish_custom_template", {{"name", ArgType::String}, {"systemPrompt", ArgType::String}},
                  create_polish_custom_template);
  register_inline("update_polish_custom_template",
                  {{"id", ArgType::String}, {"name", ArgType::String}, {"systemPrompt", ArgType::String}},
                  update_polish_custom_template);
  register_inline("delete_polish_custom_template", {{"id", ArgType::String}}, delete_polish_custom_template);
  register_inline("get_polish_custom_templates", {}, [](AppState& state, const Args&) -> Result {
    Json rows = Json::array();
    for (const auto& t : state.settings.lock()->polish_custom_templates) rows.push_back(template_json(t));
    return rows;
  });

  register_async("get_polish_model_status", {}, get_polish_model_status);
  register_inline("preload_polish_model", {}, preload_polish_model);
  register_inline("unload_polish_model", {}, unload_polish_model);
}

}  // namespace murmex::commands
