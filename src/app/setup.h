#pragma once
// The desktop program's set-up routine and the small handlers around it:
// the main window's close behaviour, the second-launch callback, bringing the
// main window forward, and the shortcut-profile registration at start.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/application.h"
#include "state/shortcut_profile.h"

namespace murmex::shortcut {
class ShortcutManager;
class RecordingControl;
}  // namespace murmex::shortcut

namespace murmex::app {

// Runs once on the main thread after the application is built.
void setup(fw::Application& app);

// Commands reach the backend through the dispatcher; the answer goes back to
// the page through the framework's responder.
fw::InvokeHandler make_invoke_handler();
// Broadcasts backend events to every window.
void install_event_sink();
// The high-rate events a hidden window gets only the latest of (the level
// meter, live partial text, download progress).
std::set<std::string, std::less<>> events_held_while_hidden();

void show_main_window_best_effort(fw::Application& app, const std::string& reason);
void on_second_launch(fw::Application& app, std::vector<std::string> args, std::string cwd);
void on_run_event(fw::Application& app, fw::RunEvent event);

// Closing the main window hides it (and brings the tray back when
// `stay_in_tray` is on); the program keeps running.
void install_main_window_close_handler(fw::Application& app);

void register_profile(shortcut::ShortcutManager& manager, const std::string& id, const ShortcutProfile& profile);

// The dictation pipeline's start/stop/cancel, used by the shortcut manager
// and the tray. The pipeline installs it before set-up runs.
void set_recording_control(std::shared_ptr<shortcut::RecordingControl> control);
std::shared_ptr<shortcut::RecordingControl> recording_control();

}  // namespace murmex::app
