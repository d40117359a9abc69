#pragma once
// The set-up steps that need no window, tray or keyboard: data directory,
// logging, the shared state and the command table. The desktop program runs
// them before it builds its windows; the IPC harness runs only these.
#include <expected>
#include <memory>
#include <string>

namespace murmex {
class AppState;
}

namespace murmex::app {

struct HeadlessOptions {
  // Also print log lines on stdout (the harness keeps stdout for its protocol).
  bool console_log = true;
};

// Error text for a fatal failure (no data directory, no log file, no state).
std::expected<std::shared_ptr<AppState>, std::string> headless_setup(const HeadlessOptions& options);

// The speech connection check drives the real cloud clients.
void install_stt_check_client_factory();

}  // namespace murmex::app
