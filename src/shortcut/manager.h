#pragma once
// The shortcut manager: one owner thread holds every piece of shortcut state
// (registered profiles, the cancel registration, the keyboard runner, the
// matcher snapshot, the hotkey capture, the pending double tap). Callers on
// any thread use the ShortcutManager facade, whose calls are messages to that
// thread and wait for its reply.
//
// Set-up:
//   auto manager = ShortcutManager::create();            // default platform
//   if (auto r = manager->start({state, recording}); r) {
//     for each of "dictate", "riff", "custom": manager->register_profile(id, profile)
//     shortcut::install_shortcut_manager(manager);        // the commands find it here
//   }
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shortcut/decisions.h"
#include "shortcut/runtime.h"
#include "shortcut/snapshot.h"
#include "state/shortcut_profile.h"
#include "utils/guarded.h"

namespace murmex {
class AppState;
}

namespace murmex::shortcut {

// How the owner thread drives the dictation pipeline. The pipeline implements
// it over its recording start, stop and cancel.
class RecordingControl {
 public:
  virtual ~RecordingControl() = default;
  // Starts a recording for `profile` (its trigger mode and polish template
  // apply). The owner thread registers the cancel key itself, so the
  // pipeline must not register it for this path. "Already recording" when
  // one runs.
  virtual std::expected<void, std::string> start_recording(const std::optional<ShortcutProfile>& profile) = 0;
  // Stops the running recording; its task goes on to produce the text.
  virtual std::expected<std::optional<std::string>, std::string> stop_recording() = 0;
  // Cancels the running recording or transcription; the result is discarded.
  virtual std::expected<void, std::string> cancel_recording() = 0;
};

// The application handle as the shortcut manager sees it. Either part may be
// absent; events are emitted once a handle has been given.
struct ShortcutApp {
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingControl> recording;
};

struct FacadeState {
  Guarded<std::optional<std::string>> captured_hotkey;
  std::atomic<bool> capture_active{false};
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct ManagerDeps {
  std::shared_ptr<ShortcutPlatform> platform;
  std::shared_ptr<PermissionProvider> permissions;
  Clock clock;  // steady_clock::now when empty
};

// While no runner is mounted, waiting for the permissions to allow one.
inline constexpr std::chrono::milliseconds kPermissionPollInterval{100};
// While one is mounted: changes are announced, this only catches what a
// provider cannot announce.
inline constexpr std::chrono::milliseconds kMountedPermissionPollInterval{5000};
inline constexpr std::chrono::milliseconds kProbeInterval{500};
inline constexpr std::chrono::milliseconds kRestartInterval{500};

inline constexpr std::string_view kErrAlreadyStarted = "shortcut manager already started";
inline constexpr std::string_view kErrCaptureInProgress = "hotkey recording already in progress";
// Followed by the hotkey: another program holds it, and murmex ignores it.
inline constexpr std::string_view kErrHotkeyTaken = "hotkey_taken:";
// The start-up notice of such a hotkey: its path is the profile id, its
// detail the hotkey.
inline constexpr std::string_view kTakenNotice = "hotkey_taken";

// The owner thread's state and logic, driven by the thread (or directly by
// tests): commands, runtime events, and the timed upkeep of one tick.
class OwnerCore {
 public:
  OwnerCore(ManagerDeps deps, std::shared_ptr<FacadeState> facade, RuntimeEventSender events);
  ~OwnerCore();
  OwnerCore(const OwnerCore&) = delete;
  OwnerCore& operator=(const OwnerCore&) = delete;

  // Commands.
  std::expected<void, std::string> start(ShortcutApp app);
  std::expected<void, std::string> register_profile(const std::string& id, ShortcutProfile profile);
  std::expected<void, std::string> unregister_profile(const std::string& id);
  std::expected<void, std::string> register_cancel(uint64_t task_id);
  std::expected<void, std::string> unregister_cancel_for_task(uint64_t task_id);
  std::expected<void, std::string> start_capture();
  std::expected<std::optional<std::string>, std::string> stop_capture();
  void cancel_capture();

  void handle_event(const RuntimeEvent& event);
  // Permission poll (at once after an announced change), probe and capture
  // upkeep, each when it is due.
  void tick();
  // How long the owner thread may sleep before tick has something to do;
  // nothing when only a command or an event can give it work.
  std::optional<std::chrono::steady_clock::duration> time_to_next_tick() const;
  // Stops any mounted runner (the manager is going away).
  void shutdown();

  // Read-outs for the facade and tests.
  bool started() const { return started_; }
  bool main_mounted() const { return main_.runner != nullptr; }
  bool capture_mounted() const { return capture_.runner != nullptr; }
  std::optional<uint64_t> main_generation() const { return main_.generation; }
  std::optional<uint64_t> capture_generation() const { return capture_.generation; }
  std::optional<uint64_t> cancel_registration() const { return cancel_task_; }
  const std::map<std::string, ShortcutProfile>& registry() const { return registry_; }
  const std::optional<PendingDoubleTap>& pending_double_tap() const { return pending_; }
  std::shared_ptr<SharedSnapshot> snapshot() const { return snapshot_; }

 private:
  struct RunnerSlot {
    std::unique_ptr<PlatformRunner> runner;
    std::optional<uint64_t> generation;
  };

  std::chrono::steady_clock::time_point now() const;
  bool capture_active() const;
  ProfileHotkeys hotkeys_of(const std::map<std::string, ShortcutProfile>& registry) const;
  std::expected<void, std::string> publish(const std::map<std::string, ShortcutProfile>& registry);
  std::expected<void, std::string> refresh_snapshot() { return publish(registry_); }
  std::expected<void, std::string> ensure_main_runner();
  std::expected<void, std::string> ensure_capture_runner();
  std::expected<void, std::string> start_runner_in(RunnerSlot& slot, RunnerMode mode);
  void stop_runner(RunnerSlot& slot);
  std::optional<std::string> stop_capture_runtime(bool keep);
  void handle_recording_trigger(const std::string& profile_id, TriggerPhase phase);
  void carry_out(bool start, const std::optional<ShortcutProfile>& profile);
  void handle_runner_exit(const RunnerExit& exit);
  void handle_taken_hotkeys(const GrabsRefused& grabs);
  void forget_taken(const std::string& id);
  void report_unavailable(const std::string& profile_id);
  std::chrono::steady_clock::duration poll_interval() const;
  bool capture_upkeep_needed() const;
  void watch_permissions();

  ManagerDeps deps_;
  std::shared_ptr<FacadeState> facade_;
  RuntimeEventSender events_;
  std::optional<ShortcutApp> app_;
  std::map<std::string, ShortcutProfile> registry_;
  std::shared_ptr<SharedSnapshot> snapshot_ = std::make_shared<SharedSnapshot>();
  RunnerSlot main_;
  RunnerSlot capture_;
  uint64_t next_generation_ = 1;
  std::optional<uint64_t> cancel_task_;
  bool cancel_during_activity_ = false;
  std::vector<PressedInput> captured_inputs_;
  std::optional<PendingDoubleTap> pending_;
  bool started_ = false;
  // Profiles whose hotkey another program holds (id -> hotkey), and the
  // snapshot version from which a profile registered again is told again.
  std::map<std::string, std::string> taken_;
  std::map<std::string, uint64_t> report_again_;

  std::chrono::steady_clock::time_point last_poll_;
  std::chrono::steady_clock::time_point last_probe_;
  std::chrono::steady_clock::time_point last_capture_upkeep_;
  std::chrono::steady_clock::time_point last_main_restart_;
  std::chrono::steady_clock::time_point last_capture_restart_;
  std::optional<bool> last_granted_;
  std::shared_ptr<std::atomic<bool>> permissions_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<void> permission_watch_;
  bool watch_tried_ = false;
};

class ShortcutManager {
 public:
  // The X11 keyboard runner and the system's permission snapshot.
  static std::shared_ptr<ShortcutManager> create();
  static std::shared_ptr<ShortcutManager> create(ManagerDeps deps);
  ~ShortcutManager();
  ShortcutManager(const ShortcutManager&) = delete;
  ShortcutManager& operator=(const ShortcutManager&) = delete;

  std::expected<void, std::string> start(ShortcutApp app);
  std::expected<void, std::string> register_profile(const std::string& id, const ShortcutProfile& profile);
  std::expected<void, std::string> unregister_profile(const std::string& id);
  std::expected<void, std::string> register_cancel(uint64_t task_id);
  std::expected<void, std::string> unregister_cancel_for_task(uint64_t task_id);
  std::expected<void, std::string> start_recording_capture();
  std::expected<std::optional<std::string>, std::string> stop_recording_capture();
  void cancel_recording_capture();
  // Without involving the owner thread.
  std::optional<std::string> peek_recording_capture();

  // Runs `fn` on the owner thread and waits for it (tests, diagnostics).
  void run_on_owner(std::function<void(OwnerCore&)> fn);

 private:
  struct Command {
    std::function<void(OwnerCore&)> run;
    std::function<void()> abandon;
  };
  explicit ShortcutManager(ManagerDeps deps);
  template <typename R>
  R call(std::function<R(OwnerCore&)> fn);
  void owner_loop(std::stop_token stop);

  std::shared_ptr<FacadeState> facade_ = std::make_shared<FacadeState>();
  std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::shared_ptr<Channel<Command>> commands_ = std::make_shared<Channel<Command>>();
  std::shared_ptr<Channel<RuntimeEvent>> events_ = std::make_shared<Channel<RuntimeEvent>>();
  std::unique_ptr<OwnerCore> core_;
  std::atomic<std::thread::id> owner_id_{};
  std::jthread owner_;
};

// The manager that the hotkey commands use: installed by set-up once it
// started, absent before (the commands then answer "not available").
void install_shortcut_manager(std::shared_ptr<ShortcutManager> manager);
std::shared_ptr<ShortcutManager> installed_shortcut_manager();

}  // namespace murmex::shortcut
