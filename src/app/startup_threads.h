#pragma once
// The threads set-up starts for slow or periodic work off the main thread.
// None is joined; each finds the shared state through the application.
#include <chrono>
#include <functional>
#include <expected>
#include <memory>
#include <string>

namespace murmex {
class AppState;
}

namespace murmex::app {

// Waits 1 s; unless cloud streaming recognition is active, makes sure a local
// speech model exists.
void start_model_check_thread();
// Runs the input-level meter for the life of the process.
void start_level_monitor_thread();
// Every 30 s stops the local polish server once idle for the configured time.
void start_idle_unload_thread();
// Waits 2 s, then loads and pre-warms the configured models.
void start_warmup_thread();

// The thread bodies after their waits (tests call these directly).
void model_check_step(const std::shared_ptr<AppState>& state);
void idle_unload_step(const std::shared_ptr<AppState>& state);
void warmup_step(const std::shared_ptr<AppState>& state);

// Hook: downloads the default speech model (and the voice-activity model)
// for the language when no catalogue model is present. Installed by the model
// download module; while it is unset the check only logs that it cannot run.
using EnsureDefaultModel = std::function<std::expected<void, std::string>(AppState&, const std::string& language,
                                                                          const std::string& model)>;
void set_ensure_default_model_hook(EnsureDefaultModel hook);

}  // namespace murmex::app
