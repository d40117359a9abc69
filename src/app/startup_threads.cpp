/*
 * Does the slow and the periodic start-up work away from the main thread: checking for a speech
 * model, metering input, unloading an idle polish server and warming models. Thread bodies look up
 * the AppState only after their wait and pass it to a step function, which does nothing when it is
 * null. Steps copy the settings they need and release the settings lock before a download, load or
 * transcription, so other users of the settings are not held up. Asynchronous engine calls are
 * driven to their end on the calling thread by block_on.
 */
#include "app/startup_threads.h"

#include <expected>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/crash.h"
#include "audio/level_monitor.h"
#include "commands/model.h"
#include "framework/application.h"
#include "logging/log.h"
#include "polish_engine/manager.h"
#include "state/app_state.h"
#include "stt_engine/unified_manager.h"

namespace murmex::app {

namespace asio = boost::asio;

namespace {

std::mutex g_hook_mutex;
// Never freed, because the threads that read it are not joined and may still run during process
// exit. Access needs g_hook_mutex.
EnsureDefaultModel& ensure_hook() {
  static auto* h = new EnsureDefaultModel();
  return *h;
}

// Null both when there is no application and when it has no managed state, so callers have one
// case to test.
std::shared_ptr<AppState> app_state() {
  auto app = fw::Application::current();
  return app ? app->try_state<AppState>() : nullptr;
}

// Runs one asynchronous operation to completion on a private runtime.
template <typename T>
std::expected<T, std::string> block_on(asio::awaitable<std::expected<T, std::string>> op) {
  // co_spawn only queues the operation; it runs inside ctx.run() on this thread. run() returns
  // once the work is finished, so the future is ready by the time get() is called.
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  // get() rethrows whatever the coroutine threw. Turning a std::exception into error text gives
  // callers a single kind of failure to handle.
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Transcribes 16000 zero samples and throws the text away. The point is to pay the cost of a first
// inference now, not during the user's first dictation.
std::expected<void, std::string> prewarm(UnifiedEngineManager& manager, EngineType engine, const std::string& model,
                                         const std::string& language) {
  auto request = TranscriptionRequest(std::vector<float>(16000, 0.0f)).with_model(model).with_language(language);
  auto r = block_on<TranscriptionResult>(manager.transcribe(engine, std::move(request)));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Replaces the previous hook. An empty one makes model_check_step use its built-in download path.
void set_ensure_default_model_hook(EnsureDefaultModel hook) {
  std::lock_guard lock(g_hook_mutex);
  ensure_hook() = std::move(hook);
}

void model_check_step(const std::shared_ptr<AppState>& state) {
  if (!state) return;
  std::string language, model;
  {
    auto s = state->settings.lock();
    if (s->is_streaming_stt_active()) {
      log::info("startup_model_ensure_skipped-cloud_stt_active");
      return;
    }
    language = s->stt_engine_language;
    model = s->model;
  }
  // Copied under the mutex but called outside it: a long download then does not block
  // set_ensure_default_model_hook, and replacing the hook cannot destroy the one being run.
  EnsureDefaultModel hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = ensure_hook();
  }
  if (!hook) {
    // The download command's own path, on a runtime of this thread's own: a
    // window that asks for the model meanwhile joins it and sees its progress.
    hook = [state](AppState&, const std::string& lang, const std::string& configured) -> std::expected<void, std::string> {
      // State and strings are passed as parameters because a coroutine keeps its parameters in its
      // own frame, while captures would live only in the lambda object. The monostate is an empty
      // success value, turned back into a void result below.
      auto r = block_on<std::monostate>([](std::shared_ptr<AppState> s, std::string l,
                                           std::string c) -> asio::awaitable<std::expected<std::monostate, std::string>> {
        auto ensured = co_await commands::ensure_default_model(std::move(s), std::move(l), std::move(c));
        if (!ensured) co_return std::unexpected(ensured.error());
        co_return std::monostate{};
      }(state, lang, configured));
      if (!r) return std::unexpected(r.error());
      return {};
    };
  }
  if (auto r = hook(*state, language, model); !r)
    log::error("startup_model_ensure_failed", {{"error", r.error()}, {"language", language}});
}

void idle_unload_step(const std::shared_ptr<AppState>& state) {
  if (!state || !state->polish_manager) return;
  // Read on every pass, so a changed setting takes effect at the next one. Zero turns unloading
  // off; with 10, the manager is asked each time to stop the runtime if it has been idle for 10
  // minutes.
  uint32_t minutes = state->settings.lock()->idle_unload_minutes;
  if (minutes == 0) return;
  if (state->polish_manager->stop_local_runtime_if_idle(std::chrono::minutes(minutes)))
    log::info("local_polish_runtime_stopped-idle_unload", {{"idle_minutes", minutes}});
}

// Two independent parts: the speech model, when it is to stay resident, and the local polish
// model. A failure in the first is logged and does not keep the second from running.
void warmup_step(const std::shared_ptr<AppState>& state) {
  if (!state) return;
  bool resident, cloud_polish;
  std::string model, language, polish_model;
  {
    auto s = state->settings.lock();
    resident = s->model_resident;
    model = s->model;
    language = s->stt_engine_language;
    polish_model = s->polish_model;
    cloud_polish = s->cloud_polish_enabled;
  }
  auto manager = state->engine_manager;
  if (resident && manager) {
    auto engine = manager->get_engine_by_model_name(model);
    // Warm what the dictation will actually use: the configured model, or
    // the downloaded one the manager falls back to.
    if (engine && *engine != EngineType::Cloud && !manager->is_model_downloaded(*engine, model)) {
      auto [fallback_engine, fallback] = manager->resolve_available_model(model, language);
      engine = fallback_engine;
      model = fallback;
    }
    // Tested in order: unknown engine, model not on disk, failed load; only a loaded model is
    // pre-warmed. The download test is made again here because the name may have been replaced by
    // a fallback, which can be missing too.
    if (!engine) {
      log::warn("model_unknown-cannot_determine_engine", {{"model", model}});
    } else if (!manager->is_model_downloaded(*engine, model)) {
      log::debug("model_not_downloaded-skipping_warmup", {{"model", model}});
    } else if (auto loaded = manager->load_model(*engine, model); !loaded) {
      log::warn("model_load_failed-startup_warmup",
                {{"engine", as_str(*engine)}, {"model", model}, {"error", loaded.error()}});
    } else {
      log::info("model_loaded-startup_warmup", {{"engine", as_str(*engine)}, {"model", model}});
      // Started after the load, so elapsed_ms covers the trial transcription alone. A steady clock
      // keeps it right if the system time changes.
      auto start = std::chrono::steady_clock::now();
      log::info("model_prewarm_started", {{"engine", as_str(*engine)}, {"model", model}});
      if (auto r = prewarm(*manager, *engine, model, language); !r) {
        log::warn("model_prewarm_failed", {{"error", r.error()}});
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log::info("model_prewarm_completed",
                  {{"engine", as_str(*engine)}, {"model", model}, {"elapsed_ms", ms.count()}});
      }
    }
    // The dictation pipeline falls back to SenseVoice for very short clips
    // with the on-device engine, so that model is warmed as well.
    if (engine && *engine == EngineType::Ane && manager->is_model_downloaded(EngineType::SenseVoice, "sense-voice-small")) {
      // Reached whenever the chosen engine is Ane and this model is on disk, even if loading the
      // main model failed above.
      auto start = std::chrono::steady_clock::now();
      log::info("model_prewarm_started", {{"engine", "SenseVoice"}, {"model", "sense-voice-small"}});
      if (auto r = prewarm(*manager, EngineType::SenseVoice, "sense-voice-small", language); !r) {
        log::warn("sensevoice_prewarm_failed", {{"error", r.error()}});
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log::info("model_prewarm_completed",
                  {{"engine", "SenseVoice"}, {"model", "sense-voice-small"}, {"elapsed_ms", ms.count()}});
      }
    }
  }
  // Does not depend on the resident setting, which concerns the speech model only. With cloud
  // polish on or no model chosen, there is nothing local to load.
  if (!cloud_polish && !polish_model.empty() && state->polish_manager) {
    auto engine = state->polish_manager->get_engine_by_model_id(polish_model);
    if (!engine) {
      log::warn("polish_model_unknown-cannot_determine_engine", {{"model_id", polish_model}});
      return;
    }
    if (auto r = state->polish_manager->load_model(*engine, polish_model); r)
      log::info("polish_model_loaded-startup_warmup", {{"engine", debug_name(*engine)}, {"model_id", polish_model}});
    else
      log::warn("polish_model_load_failed-startup_warmup",
                {{"engine", debug_name(*engine)}, {"model_id", polish_model}, {"error", r.error()}});
  }
}

void start_model_check_thread() {
  crash::spawn_thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    model_check_step(app_state());
  });
}

void start_level_monitor_thread() {
  crash::spawn_thread([] {
    if (auto r = audio::start_audio_level_monitor(app_state()); !r)
      log::error("failed to start audio level monitor", {{"error", r.error()}});
  });
}

void start_idle_unload_thread() {
  crash::spawn_thread([] {
    // Sleeps before the first check and looks the state up afresh each round, so a round without
    // state is skipped and the loop carries on.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      idle_unload_step(app_state());
    }
  });
}

// The model check starts a second earlier, but nothing waits for it. If its download is still
// running, warmup_step finds the model missing and uses a fallback or skips the speech part.
void start_warmup_thread() {
  crash::spawn_thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    warmup_step(app_state());
  });
}

}  // namespace murmex::app
