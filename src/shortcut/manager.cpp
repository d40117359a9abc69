/*
 * Runs global shortcuts on one owner thread: it keeps the registered profiles, mounts and restarts
 * the keyboard runners, and turns their events into recording and capture actions. Facade calls
 * from other threads are queued as commands and wait for a reply, while runners send events
 * through a second queue. The loop handles commands, then events, then timed upkeep, and sleeps
 * until something arrives or is due. The registry and runner slots carry no lock because they are
 * used on that thread; FacadeState and the published snapshot are shared. A registry change
 * reaches a mounted runner through a new snapshot.
 */
#include "shortcut/manager.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "events/emitters.h"
#include "logging/log.h"
#include "shortcut/platform/x11_platform.h"
#include "state/app_state.h"
#include "utils/startup_notices.h"

namespace murmex::shortcut {
namespace {

using std::chrono::steady_clock;

// Joins several lambdas into one callable for std::visit. An event type that no lambda accepts
// then fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// A substring search, so an error that carries details around the code still counts. Such an error
// lets start() succeed and leaves mounting to tick().
bool is_deferral(const std::string& error) {
  return error.find(kErrAccessibility) != std::string::npos || error.find(kErrInputMonitoring) != std::string::npos;
}

}  // namespace

// ---- Owner core -------------------------------------------------------------------

OwnerCore::OwnerCore(ManagerDeps deps, std::shared_ptr<FacadeState> facade, RuntimeEventSender events)
    : deps_(std::move(deps)), facade_(std::move(facade)), events_(std::move(events)) {
  // The first poll and probe run at once.
  const auto t = now();
  // Setting each time one whole interval back makes its elapsed test pass at the first check. For
  // the restart times this means that a runner's first exit may be followed by a restart at once.
  last_poll_ = t - kPermissionPollInterval;
  last_probe_ = t - kProbeInterval;
  last_capture_upkeep_ = t - kProbeInterval;
  last_main_restart_ = t - kRestartInterval;
  last_capture_restart_ = t - kRestartInterval;
}

OwnerCore::~OwnerCore() { shutdown(); }

// Runs at the end of the owner loop and again from the destructor; the second run finds empty
// slots and stops nothing.
void OwnerCore::shutdown() {
  stop_runner(main_);
  stop_runner(capture_);
}

steady_clock::time_point OwnerCore::now() const { return deps_.clock ? deps_.clock() : steady_clock::now(); }

bool OwnerCore::capture_active() const { return facade_->capture_active.load(std::memory_order_acquire); }

ProfileHotkeys OwnerCore::hotkeys_of(const std::map<std::string, ShortcutProfile>& registry) const {
  ProfileHotkeys out;
  for (const auto& [id, profile] : registry) out.emplace(id, profile.hotkey);
  return out;
}

// Takes the registry as a parameter so that a change can be tried before it is kept:
// register_profile and unregister_profile pass a modified copy and store it once this succeeds.
// When the snapshot cannot be built, the one already published stays in force. The cancel and
// capture states are read from members, so callers must set those first.
std::expected<void, std::string> OwnerCore::publish(const std::map<std::string, ShortcutProfile>& registry) {
  AppState* state = app_ ? app_->state.get() : nullptr;
  std::set<std::string> hold;
  for (const auto& [id, profile] : registry)
    if (profile.trigger_mode == TriggerMode::Hold) hold.insert(id);
  auto snapshot =
      build_matcher_snapshot(hotkeys_of(registry), state, cancel_task_.has_value(), capture_active(), hold);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  snapshot_->publish(std::move(*snapshot));
  return {};
}

std::expected<void, std::string> OwnerCore::start(ShortcutApp app) {
  if (started_) return std::unexpected(std::string(kErrAlreadyStarted));
  app_ = std::move(app);
  // Must be set before mounting, because ensure_main_runner does nothing while it is false. It
  // stays true when mounting fails, so tick() goes on trying.
  started_ = true;
  auto mounted = ensure_main_runner();
  // Mounting has just read the keyboard's permissions; the first poll's full
  // snapshot waits its turn, so the profiles registered next at start-up
  // never queue behind the microphone's probe.
  last_poll_ = now();
  if (mounted) return {};
  if (is_deferral(mounted.error())) {
    log::warn("shortcut_runtime_start_deferred", {{"error", mounted.error()}});
    return {};
  }
  return mounted;
}

// Logs and emits the platform's reason but changes no state: the registration that led here stands
// either way.
void OwnerCore::report_unavailable(const std::string& profile_id) {
  if (!app_ || !deps_.platform) return;
  auto reason = deps_.platform->unavailable_reason();
  if (!reason) return;
  log::warn("shortcut_runtime_unavailable", {{"profile_id", profile_id}, {"error", *reason}});
  events::emit_shortcut_registration_failed(*reason, profile_id);
}

// Works on a copy and commits late: a bad hotkey, a conflict or a snapshot that cannot be built
// returns with the registry as it was. An empty hotkey skips the checks and stores a profile
// without a key.
std::expected<void, std::string> OwnerCore::register_profile(const std::string& id, ShortcutProfile profile) {
  if (!profile.hotkey.empty()) {
    // Comparing canonical texts makes "command+a" and "Cmd+A" the same hotkey in the conflict test
    // below.
    auto canonical = canonicalize_hotkey_string(profile.hotkey);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    profile.hotkey = std::move(*canonical);
    if (auto r = check_global_hotkey(profile.hotkey); !r) return std::unexpected(std::move(r.error()));
    // Two profiles on one hotkey would leave one of them silently dead.
    for (const auto& [other_id, other] : registry_)
      if (other_id != id && other.hotkey == profile.hotkey) return std::unexpected("hotkey_conflict:" + other_id);
  }
  auto next = registry_;
  next[id] = profile;
  // With no runner mounted the registry is just stored; the snapshot is refreshed before a main
  // runner starts.
  if (main_mounted() || capture_mounted()) {
    if (auto r = publish(next); !r) return r;
  }
  registry_ = std::move(next);
  // Must follow the move into registry_, because forget_taken compares with the hotkey stored
  // there.
  forget_taken(id);
  // The runner tells again whether the key is taken once it applied this.
  if (main_mounted()) report_again_[id] = snapshot_->version();
  if (!profile.hotkey.empty()) report_unavailable(id);
  return {};
}

std::expected<void, std::string> OwnerCore::unregister_profile(const std::string& id) {
  // An unknown id counts as success, so a repeated call does not fail.
  if (!registry_.contains(id)) return {};
  auto next = registry_;
  next.erase(id);
  if (main_mounted() || capture_mounted()) {
    if (auto r = publish(next); !r) return r;
  }
  registry_ = std::move(next);
  forget_taken(id);
  return {};
}

void OwnerCore::forget_taken(const std::string& id) {
  // Another program holding the profile's old key says nothing about its
  // new one: the runner tells about that once it tried it.
  const auto it = taken_.find(id);
  const auto now = registry_.find(id);
  // The mark stays when the profile still has the refused hotkey, for example when it was
  // registered again with another trigger mode.
  if (it == taken_.end() || (now != registry_.end() && now->second.hotkey == it->second)) return;
  taken_.erase(it);
  startup_notices::remove(kTakenNotice, id);
}

std::expected<void, std::string> OwnerCore::register_cancel(uint64_t task_id) {
  cancel_task_ = task_id;
  return refresh_snapshot();
}

std::expected<void, std::string> OwnerCore::unregister_cancel_for_task(uint64_t task_id) {
  // A late call for an older task must not take the key from a newer one: with 8 stored, a call
  // for 7 changes nothing.
  if (cancel_task_ != task_id) return {};
  cancel_task_.reset();
  return refresh_snapshot();
}

std::expected<void, std::string> OwnerCore::start_capture() {
  if (capture_active()) return std::unexpected(std::string(kErrCaptureInProgress));
  // A mounted main runner serves the capture too; a capture-only runner is started when there is
  // none.
  if (!main_mounted() && !capture_mounted()) {
    if (auto r = ensure_capture_runner(); !r) return r;
  }
  // Raised before the refresh, since publish() reads this flag to build the snapshot. A failure
  // below clears it again, or the next attempt would be refused as already in progress.
  facade_->capture_active.store(true, std::memory_order_release);
  *facade_->captured_hotkey.lock() = std::nullopt;
  captured_inputs_.clear();
  pending_.reset();
  if (auto r = refresh_snapshot(); !r) {
    facade_->capture_active.store(false, std::memory_order_release);
    stop_runner(capture_);
    return r;
  }
  return {};
}

// Ends a capture for stop, cancel and lost permissions alike. The flag goes down before the
// refresh, so the new snapshot is no longer a capture one. With keep, the hotkey stays in the
// facade until the next capture or a cancel, so stop_capture() still returns it after a finished
// capture has ended itself.
std::optional<std::string> OwnerCore::stop_capture_runtime(bool keep) {
  std::optional<std::string> captured = facade_->captured_hotkey.copy();
  facade_->capture_active.store(false, std::memory_order_release);
  if (!keep) *facade_->captured_hotkey.lock() = std::nullopt;
  captured_inputs_.clear();
  stop_runner(capture_);
  (void)refresh_snapshot();
  if (!keep) return std::nullopt;
  return captured;
}

std::expected<std::optional<std::string>, std::string> OwnerCore::stop_capture() { return stop_capture_runtime(true); }

void OwnerCore::cancel_capture() { (void)stop_capture_runtime(false); }

// ---- Runners ----------------------------------------------------------------------

std::expected<void, std::string> OwnerCore::start_runner_in(RunnerSlot& slot, RunnerMode mode) {
  if (!deps_.platform) return std::unexpected(std::string("no keyboard runner platform"));
  // Each attempt takes a fresh number, even one that fails, so an event from an earlier runner can
  // be told from those of the current one.
  const uint64_t generation = next_generation_++;
  slot.generation = generation;
  auto runner = deps_.platform->start_runner(mode, snapshot_, events_, generation);
  if (!runner) {
    slot.generation.reset();
    return std::unexpected(std::move(runner.error()));
  }
  slot.runner = std::move(*runner);
  return {};
}

std::expected<void, std::string> OwnerCore::ensure_main_runner() {
  // Success here may also mean that nothing was done: not started yet, a runner already mounted,
  // or a capture under way. It is no proof that a main runner exists.
  if (!started_ || main_mounted() || capture_mounted() || capture_active()) return {};
  if (auto r = refresh_snapshot(); !r) return r;
  return start_runner_in(main_, RunnerMode::Main);
}

std::expected<void, std::string> OwnerCore::ensure_capture_runner() {
  if (main_mounted() || capture_mounted()) return {};
  return start_runner_in(capture_, RunnerMode::CaptureOnly);
}

void OwnerCore::stop_runner(RunnerSlot& slot) {
  // The slot is emptied before the runner stops and its generation is cleared last. Exit and
  // refusal events of that runner that are still queued then match no slot and are dropped.
  auto runner = std::move(slot.runner);
  if (runner) runner->stop();
  runner.reset();
  slot.generation.reset();
}

void OwnerCore::handle_runner_exit(const RunnerExit& exit) {
  const bool is_main = exit.mode == RunnerMode::Main;
  RunnerSlot& slot = is_main ? main_ : capture_;
  if (!slot.runner || slot.generation != exit.generation) return;  // an already replaced runner
  auto& last_restart = is_main ? last_main_restart_ : last_capture_restart_;
  const auto t = now();
  log::warn("shortcut_runner_exited", {{"mode", runner_mode_name(exit.mode)}, {"generation", exit.generation}});
  // A runner that exits again within kRestartInterval of the last restart is not started here,
  // which prevents a tight loop of exits and restarts. The timed steps in tick() try again later.
  if (t - last_restart < kRestartInterval) {
    stop_runner(slot);
    return;
  }
  stop_runner(slot);
  if (is_main) {
    // ensure_main_runner does nothing during a capture, so a capture under way gets a capture-only
    // runner instead.
    if (capture_active()) (void)ensure_capture_runner();
    else (void)ensure_main_runner();
  } else if (capture_active() && !main_mounted()) {
    (void)ensure_capture_runner();
  }
  // Counts the attempt whether or not a runner came up.
  last_restart = t;
}

// ---- Timed upkeep -----------------------------------------------------------------

steady_clock::duration OwnerCore::poll_interval() const {
  // A mounted runner's own connection shows the keyboard is there, and the
  // provider announces what changes once the first poll set up its watch:
  // polling is only a safety net then.
  const bool watched = watch_tried_ && (main_mounted() || capture_mounted());
  return watched ? kMountedPermissionPollInterval : kPermissionPollInterval;
}

// True when a capture is wanted but no runner is there to listen for it, for instance after its
// runner exited twice in quick succession.
bool OwnerCore::capture_upkeep_needed() const { return capture_active() && !main_mounted() && !capture_mounted(); }

void OwnerCore::watch_permissions() {
  if (watch_tried_ || !deps_.permissions) return;
  // Set before the attempt, so the watch is asked for once, whatever comes of it.
  watch_tried_ = true;
  permission_watch_ = deps_.permissions->watch([changed = permissions_changed_, events = events_] {
    // The flag goes up before the wake, so the loop finds it set when it comes round.
    changed->store(true, std::memory_order_release);
    events.wake();
  });
}

void OwnerCore::tick() {
  if (!started_) return;
  const auto t = now();
  // Reads and clears in one step: a change that arrives during the poll raises the flag anew and
  // gets a poll of its own.
  const bool changed = permissions_changed_->exchange(false, std::memory_order_acq_rel);
  if (changed || t - last_poll_ >= poll_interval()) {
    ShortcutPermissions perms;
    if (deps_.permissions) perms = deps_.permissions->report_if_changed("shortcut_runtime_permission_poll");
    // After the first full snapshot: it has set up what the watch listens on.
    watch_permissions();
    const bool granted = perms.granted();
    const bool mounted = main_mounted() || capture_mounted();
    if (mounted && !granted) {
      log::warn("shortcut_runtime_permission_unmount_requested",
                {{"accessibility", permission_status_name(perms.accessibility)},
                 {"input_monitoring", permission_status_name(perms.input_monitoring)},
                 {"capture_active", capture_active()}});
      // Without permissions both runners go, and a capture under way ends without keeping a
      // hotkey.
      stop_runner(main_);
      (void)stop_capture_runtime(false);
    } else if (!mounted && granted && last_granted_ != true) {
      // Tried once per change to granted. If mounting fails, the probe below carries on the
      // attempts.
      log::info("shortcut_runtime_permission_mount_requested");
      (void)ensure_main_runner();
    }
    last_granted_ = granted;
    last_poll_ = t;
  }
  // A mounted main runner is the proof the probe looks for.
  if (!main_mounted() && t - last_probe_ >= kProbeInterval) {
    // Without a platform the probe counts as failed.
    auto probe = deps_.platform ? deps_.platform->probe()
                                : std::expected<void, std::string>(std::unexpected(std::string(kErrProbe)));
    if (!probe) {
      log::warn("shortcut_runtime_probe_failed", {{"runtime_is_mounted", main_mounted() || capture_mounted()},
                                                  {"action", "Keep"},
                                                  {"error", probe.error()}});
    } else {
      log::info("shortcut_runtime_probe_mount_requested");
      (void)ensure_main_runner();
    }
    // Moved on after a successful probe as well, so a mount that fails waits a full interval
    // before the next try.
    last_probe_ = t;
  }
  if (capture_upkeep_needed() && t - last_capture_upkeep_ >= kProbeInterval) {
    (void)ensure_capture_runner();
    last_capture_upkeep_ = t;
  }
}

// Repeats the conditions of tick() and must change along with them: a step lacking here would be
// slept past, and one due here but not taken there would keep the loop spinning. With the poll due
// in 20 seconds and the probe in 3, the answer is 3. An overdue step gives zero, and no value
// means there is no deadline.
std::optional<steady_clock::duration> OwnerCore::time_to_next_tick() const {
  if (!started_) return std::nullopt;
  if (permissions_changed_->load(std::memory_order_acquire)) return steady_clock::duration::zero();
  auto due = last_poll_ + poll_interval();
  if (!main_mounted()) due = std::min(due, last_probe_ + kProbeInterval);
  if (capture_upkeep_needed()) due = std::min(due, last_capture_upkeep_ + kProbeInterval);
  return std::max(due - now(), steady_clock::duration::zero());
}

// ---- Runtime events ---------------------------------------------------------------

void OwnerCore::carry_out(bool start, const std::optional<ShortcutProfile>& profile) {
  // An armed first tap ends with the start or stop carried out here, so it cannot pair with a
  // later press.
  pending_.reset();
  auto recording = app_ ? app_->recording : nullptr;
  if (start) {
    if (recording) {
      if (auto r = recording->start_recording(profile); !r)
        log::debug("shortcut_recording_start_skipped", {{"error", r.error()}});
    }
    return;
  }
  if (recording) {
    if (auto r = recording->stop_recording(); !r) log::debug("shortcut_recording_stop_skipped", {{"error", r.error()}});
  }
  (void)refresh_snapshot();
}

void OwnerCore::handle_recording_trigger(const std::string& profile_id, TriggerPhase phase) {
  if (!app_ || !app_->state) return;
  AppState& state = *app_->state;
  std::optional<ShortcutProfile> profile;
  {
    // The profile is copied inside this block so that the settings lock is released before a
    // recording starts or stops.
    auto settings = state.settings.lock();
    if (const auto* p = get_profile_by_key(settings->shortcut_profiles, profile_id)) profile = *p;
  }
  const auto context = primary_shortcut_context(state, capture_active(), profile);
  const auto t = now();
  std::optional<std::string> pending_id;
  std::optional<steady_clock::duration> elapsed;
  if (pending_) {
    pending_id = pending_->profile_id;
    elapsed = t - pending_->armed_at;
  }
  // The double-tap rules decide first, and the event goes on to the single-press rules when they
  // answer None. Arm keeps the profile and the time, from which the next event computes elapsed.
  switch (double_tap_shortcut_action(context, phase, profile_id, pending_id, elapsed, kDoubleTapWindow)) {
    case DoubleTapShortcutAction::Arm: pending_ = PendingDoubleTap{profile_id, t}; return;
    case DoubleTapShortcutAction::Start: carry_out(true, profile); return;
    case DoubleTapShortcutAction::Stop: carry_out(false, profile); return;
    case DoubleTapShortcutAction::None: break;
  }
  switch (primary_shortcut_action(context, phase)) {
    case PrimaryShortcutAction::Start: carry_out(true, profile); return;
    case PrimaryShortcutAction::Stop: carry_out(false, profile); return;
    case PrimaryShortcutAction::None: return;
  }
}

void OwnerCore::handle_taken_hotkeys(const GrabsRefused& grabs) {
  // A refusal counts only for the hotkey it was for: the profile may have
  // another one by now, whose grab the runner has yet to try.
  std::map<std::string, std::string> now_taken;
  for (const auto& [id, hotkey] : grabs.refused)
    if (const auto it = registry_.find(id); it != registry_.end() && it->second.hotkey == hotkey)
      now_taken.emplace(id, hotkey);
  // The report is taken as complete: with profiles A and B marked and a report that names B alone,
  // A's notice goes away.
  for (const auto& [id, hotkey] : taken_)
    if (!now_taken.contains(id) || now_taken[id] != hotkey) startup_notices::remove(kTakenNotice, id);
  for (const auto& [id, hotkey] : now_taken) {
    // Told once per conflict, and again for each registration of that key.
    const auto again = report_again_.find(id);
    // A report answers a registration when its version is at least the one noted for it. With 12
    // noted, a report for version 11 leaves the entry waiting, while one for 12 is told again even
    // if the conflict was known.
    const bool registered_again = again != report_again_.end() && grabs.version >= again->second;
    const auto known = taken_.find(id);
    if (known != taken_.end() && known->second == hotkey && !registered_again) continue;
    if (again != report_again_.end() && grabs.version >= again->second) report_again_.erase(again);
    log::warn("shortcut_hotkey_taken", {{"profile_id", id}, {"hotkey", hotkey}});
    // The page may not listen yet at start-up: the main window shows the
    // notices when it comes up.
    startup_notices::add({std::string(kTakenNotice), id, hotkey});
    if (app_) events::emit_shortcut_registration_failed(std::string(kErrHotkeyTaken) + hotkey, id);
  }
  // Replaced last, because the loops above compare the report with the former marks.
  taken_ = std::move(now_taken);
}

void OwnerCore::handle_event(const RuntimeEvent& event) {
  if (const auto* exit = std::get_if<RunnerExit>(&event)) {
    handle_runner_exit(*exit);
    return;
  }
  if (const auto* refused = std::get_if<KeyRefused>(&event)) {
    if (!capture_active()) return;
    // Whatever was held with it cannot make a hotkey either.
    captured_inputs_.clear();
    if (app_) events::emit_hotkey_capture_rejected(refused->key + " cannot be part of a hotkey");
    return;
  }
  if (const auto* grabs = std::get_if<GrabsRefused>(&event)) {
    // A report from a main runner that has since been replaced carries an old generation and is
    // ignored.
    if (grabs->generation == main_.generation) handle_taken_hotkeys(*grabs);
    return;
  }
  // A key another program holds reaches it as well: acting on it too would
  // make one key do two things.
  const auto* matched = std::get_if<MatcherEvent>(&event);
  if (const auto* pressed = std::get_if<ProfilePressed>(matched); pressed && taken_.contains(pressed->profile_id)) {
    log::info("shortcut_taken_hotkey_ignored", {{"profile_id", pressed->profile_id}});
    return;
  }
  // The release is dropped just as its press was, so the trigger logic never sees half of a pair.
  if (const auto* released = std::get_if<ProfileReleased>(matched); released && taken_.contains(released->profile_id))
    return;
  AppState* state = app_ ? app_->state.get() : nullptr;
  std::visit(
      overloaded{
          [&](const ProfilePressed& e) {
            log::info("shortcut_profile_pressed", {{"profile_id", e.profile_id}});
            if (!app_) return;
            events::emit_shortcut_triggered(e.profile_id, "pressed");
            handle_recording_trigger(e.profile_id, TriggerPhase::Pressed);
            // Asked after the trigger was handled, so it holds for a recording just started as
            // well as for one already running. The number stored is the one
            // unregister_cancel_for_task() compares with.
            if (state && state->is_recording.load(std::memory_order_seq_cst)) {
              // Recordings started here do not register their cancel key
              // through the facade (that would wait on this thread).
              cancel_task_ = state->task_counter.load(std::memory_order_acquire);
              (void)refresh_snapshot();
            }
          },
          [&](const ProfileReleased& e) {
            log::info("shortcut_profile_released", {{"profile_id", e.profile_id}});
            if (!app_) return;
            events::emit_shortcut_triggered(e.profile_id, "released");
            handle_recording_trigger(e.profile_id, TriggerPhase::Released);
          },
          [&](const CancelPressed&) {
            pending_.reset();
            if (!app_) return;
            // Noted before cancel_recording() runs, since afterwards the flags may already be down
            // and the release could not tell that there was something to cancel.
            if (state)
              cancel_during_activity_ = state->is_recording.load(std::memory_order_seq_cst) ||
                                        state->is_transcribing.load(std::memory_order_seq_cst);
            if (app_->recording) {
              if (auto r = app_->recording->cancel_recording(); !r)
                log::debug("shortcut_recording_cancel_skipped", {{"error", r.error()}});
            }
          },
          [&](const CancelReleased&) {
            if (!app_ || !state) return;
            // Reads and clears the note, so it serves one press and its release.
            const bool was_active = std::exchange(cancel_during_activity_, false);
            // The cancel key is given up on release and not on press, and then only if neither
            // recording nor transcription is still running.
            if (was_active && !state->is_recording.load(std::memory_order_seq_cst) &&
                !state->is_transcribing.load(std::memory_order_seq_cst)) {
              // Escape and Enter reach other applications again.
              cancel_task_.reset();
              (void)refresh_snapshot();
            }
          },
          [&](const EndPressed&) {
            pending_.reset();
            if (!app_) return;
            if (app_->recording) {
              if (auto r = app_->recording->stop_recording(); !r)
                log::debug("shortcut_recording_stop_skipped", {{"error", r.error()}});
            }
            (void)refresh_snapshot();
          },
          [&](const EndReleased&) {},
          [&](const CapturePressed& e) {
            if (capture_active()) captured_inputs_.push_back(e.input);
          },
          [&](const CaptureReleased&) {
            if (!capture_active()) return;
            // Judges everything pressed since the list was last cleared. Cmd and then A gives
            // Cmd+A and ends the capture; a lone Cmd or two different keys clear the list, and
            // listening goes on.
            auto hotkey = analyze_pressed_sequence(captured_inputs_);
            if (!hotkey) {
              // A modifier tapped alone or two keys at once: keep listening.
              // A key that was refused says why; a lone modifier may be the
              // start of a combination.
              const bool had_key = std::ranges::any_of(
                  captured_inputs_, [](const PressedInput& in) { return std::holds_alternative<PressedKey>(in); });
              captured_inputs_.clear();
              if (had_key && app_) events::emit_hotkey_capture_rejected(hotkey.error());
              return;
            }
            *facade_->captured_hotkey.lock() = *hotkey;
            (void)stop_capture_runtime(true);
            // Sent after the capture has ended, so a new one requested in response is not refused
            // as already in progress.
            if (app_) events::emit_hotkey_captured(*hotkey);
          },
      },
      std::get<MatcherEvent>(event));
}

// ---- Facade -----------------------------------------------------------------------

namespace {
// Built at first use, so it does not depend on the order in which globals are initialised. Hold
// installed_mutex() while using the reference.
std::shared_ptr<ShortcutManager>& installed() {
  static std::shared_ptr<ShortcutManager> manager;
  return manager;
}
std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void install_shortcut_manager(std::shared_ptr<ShortcutManager> manager) {
  std::lock_guard lock(installed_mutex());
  installed() = std::move(manager);
}

// Hands out shared ownership, so the manager lives on for the caller even when another is
// installed meanwhile.
std::shared_ptr<ShortcutManager> installed_shortcut_manager() {
  std::lock_guard lock(installed_mutex());
  return installed();
}

// The platform and the core share one permission provider. The empty clock makes OwnerCore::now()
// fall back to steady_clock.
std::shared_ptr<ShortcutManager> ShortcutManager::create() {
  auto permissions = make_system_permission_provider();
  return create(ManagerDeps{.platform = make_x11_platform(permissions), .permissions = permissions, .clock = {}});
}

std::shared_ptr<ShortcutManager> ShortcutManager::create(ManagerDeps deps) {
  return std::shared_ptr<ShortcutManager>(new ShortcutManager(std::move(deps)));
}

ShortcutManager::ShortcutManager(ManagerDeps deps) {
  core_ = std::make_unique<OwnerCore>(std::move(deps), facade_, RuntimeEventSender(events_, wake_));
  // Started last, because the loop uses core_ from its first round.
  owner_ = std::jthread([this](std::stop_token stop) { owner_loop(stop); });
}

// The wake must follow the stop request: the loop may be asleep without a deadline and looks at
// the token only between rounds. Joining here keeps core_ and the queues alive until the thread is
// done.
ShortcutManager::~ShortcutManager() {
  owner_.request_stop();
  wake_->notify();
  if (owner_.joinable()) owner_.join();
}

void ShortcutManager::owner_loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "mx-shortcut");
  // Set before the first command runs, because call() compares with it to recognise calls made
  // from this thread.
  owner_id_.store(std::this_thread::get_id(), std::memory_order_release);
  while (!stop.stop_requested()) {
    while (auto command = commands_->try_recv()) command->run(*core_);
    while (auto event = events_->try_recv()) core_->handle_event(*event);
    // Comes after commands and events, so upkeep and the sleep time worked out below take their
    // effects into account.
    core_->tick();
    // Asleep until a command, a runner event or a permission change arrives,
    // or a timed step is due; at idle with the runner mounted that is
    // only the permission safety net.
    wake_->wait(core_->time_to_next_tick());
  }
  // Closed before it is emptied, so no command can slip in behind the last look. Abandoning a
  // command closes its reply channel, which frees a caller blocked in call().
  commands_->close();
  while (auto command = commands_->try_recv()) command->abandon();
  // Closed before the runners stop, as nobody reads events from here on.
  events_->close();
  core_->shutdown();
}

// Runs fn on the owner thread and blocks the caller until it has answered. R must be a
// std::expected with a string error, because a closed queue and a lacking reply are returned that
// way.
template <typename R>
R ShortcutManager::call(std::function<R(OwnerCore&)> fn) {
  // A facade call made from the owner thread itself (the dictation road
  // reaching back while it starts or stops a recording) would wait for its
  // own reply forever: run it in place.
  if (std::this_thread::get_id() == owner_id_.load(std::memory_order_acquire)) return fn(*core_);
  // Shared by the caller and both halves of the command, so it lasts until the last of them is
  // done with it.
  auto reply = std::make_shared<Channel<R>>();
  Command command{
      [fn = std::move(fn), reply](OwnerCore& core) {
        reply->try_send(fn(core));
        reply->close();
      },
      [reply] { reply->close(); },
  };
  if (!commands_->try_send(std::move(command)))
    return std::unexpected(std::string("shortcut manager command send failed: sending on a closed channel"));
  // Must come after the command is queued, or the loop could wake, find nothing and sleep again.
  wake_->notify();
  auto answer = reply->recv();
  // No answer means that the channel was closed without a reply, as when the loop ended before the
  // command ran.
  if (!answer)
    return std::unexpected(std::string("shortcut manager reply receive failed: receiving on a closed channel"));
  return std::move(*answer);
}

using VoidResult = std::expected<void, std::string>;

VoidResult ShortcutManager::start(ShortcutApp app) {
  return call<VoidResult>([app = std::move(app)](OwnerCore& core) { return core.start(app); });
}

VoidResult ShortcutManager::register_profile(const std::string& id, const ShortcutProfile& profile) {
  return call<VoidResult>([id, profile](OwnerCore& core) { return core.register_profile(id, profile); });
}

VoidResult ShortcutManager::unregister_profile(const std::string& id) {
  return call<VoidResult>([id](OwnerCore& core) { return core.unregister_profile(id); });
}

VoidResult ShortcutManager::register_cancel(uint64_t task_id) {
  return call<VoidResult>([task_id](OwnerCore& core) { return core.register_cancel(task_id); });
}

VoidResult ShortcutManager::unregister_cancel_for_task(uint64_t task_id) {
  return call<VoidResult>([task_id](OwnerCore& core) { return core.unregister_cancel_for_task(task_id); });
}

VoidResult ShortcutManager::start_recording_capture() {
  return call<VoidResult>([](OwnerCore& core) { return core.start_capture(); });
}

// Gives an empty optional when no hotkey was captured. Errors come from call() alone, since
// OwnerCore::stop_capture() itself does not fail.
std::expected<std::optional<std::string>, std::string> ShortcutManager::stop_recording_capture() {
  return call<std::expected<std::optional<std::string>, std::string>>(
      [](OwnerCore& core) { return core.stop_capture(); });
}

void ShortcutManager::cancel_recording_capture() {
  (void)call<VoidResult>([](OwnerCore& core) -> VoidResult {
    // cancel_capture() returns nothing while call() needs an expected, hence the wrapper. A failed
    // delivery is ignored.
    core.cancel_capture();
    return {};
  });
}

// Reads the shared state directly instead of queueing a command, so it does not wait for work in
// progress on the owner thread.
std::optional<std::string> ShortcutManager::peek_recording_capture() { return facade_->captured_hotkey.copy(); }

// Blocks until fn has run, so fn may refer to the caller's locals. Once the owner loop has ended
// fn does not run, and the caller is not told.
void ShortcutManager::run_on_owner(std::function<void(OwnerCore&)> fn) {
  (void)call<VoidResult>([fn = std::move(fn)](OwnerCore& core) -> VoidResult {
    fn(core);
    return {};
  });
}

}  // namespace murmex::shortcut
