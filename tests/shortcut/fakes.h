/*
 * Puts in-memory versions of its surroundings around the shortcut code, which note what is asked
 * of them and let a test steer the answers. FakePlatform asks the shared FakePermissions at the
 * moment of a start or probe, so one call to set changes what both report. Started runners are
 * kept with their event sender, through which a test plays the keyboard. Recording calls are
 * listed and also change the AppState, so later decisions see a recording in progress. The sink
 * and the recorder signal a condition variable because a test may wait for work done on the owner
 * thread.
 */
#pragma once
// Stand-ins for what the shortcut manager is given: the event sink, the
// permission snapshot, the keyboard runner platform and the dictation road.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "events/sink.h"
#include "shortcut/manager.h"
#include "state/app_state.h"

namespace murmex::shortcut::test {

struct SentEvent {
  std::string name;
  events::Json payload;
};

// Collects every emitted event while installed.
class CapturingSink : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, const events::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
    return {};
  }
  std::vector<SentEvent> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<SentEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events of that name have been sent.
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout, size_t count = 1) {
    std::unique_lock lock(mutex_);
    // Counts from the start of the list, so events sent before the wait satisfy it too. A test
    // that expects a second event of the same name must pass 2, or the first one ends the wait at
    // once.
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_)
        if (e.name == name) ++n;
      return n >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SentEvent> events_;
};

// Installs a fresh sink for the object's lifetime. The destructor clears the global sink instead
// of restoring an earlier one, so two of these must not overlap.
struct ScopedSink {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  ScopedSink() { events::set_sink(sink); }
  ~ScopedSink() { events::set_sink(nullptr); }
  CapturingSink* operator->() { return sink.get(); }
};

class FakePermissions : public PermissionProvider {
 public:
  explicit FakePermissions(bool granted) { set(granted); }
  // Announces the change to a watcher, as the system's provider does.
  void set(bool granted) {
    // The listener is copied out and called after the lock is dropped: one that calls read() would
    // otherwise lock the same non-recursive mutex again.
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      const auto s = granted ? PermissionStatus::Granted : PermissionStatus::Denied;
      current_ = {s, s};
      listener = listener_;
    }
    if (listener) listener();
  }
  ShortcutPermissions read() override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // Counts the calls whether or not anything changed, so `reports` tells how often the permissions
  // were polled.
  ShortcutPermissions report_if_changed(std::string_view) override {
    ++reports;
    return read();
  }
  std::shared_ptr<void> watch(std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    return std::make_shared<int>(0);
  }

  std::atomic<int> reports{0};

 private:
  std::mutex mutex_;
  ShortcutPermissions current_;
  std::function<void()> listener_;
};

class FakeRunner : public PlatformRunner {
 public:
  void stop() override { stopped->store(true); }
  // The flag is shared with the StartedRunner entry, so a test can still read it after the manager
  // has destroyed the runner.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

struct StartedRunner {
  RunnerMode mode;
  uint64_t generation;
  RuntimeEventSender events;
  std::shared_ptr<std::atomic<bool>> stopped;
};

// Hands out fake runners and refuses like the real one without permission.
class FakePlatform : public ShortcutPlatform {
 public:
  explicit FakePlatform(std::shared_ptr<FakePermissions> permissions) : permissions_(std::move(permissions)) {}

  std::expected<std::unique_ptr<PlatformRunner>, std::string> start_runner(RunnerMode mode,
                                                                           std::shared_ptr<SharedSnapshot>,
                                                                           RuntimeEventSender events,
                                                                           uint64_t generation) override {
    // Refused before anything is noted, so a failed start leaves `started` as it was.
    if (!permissions_->read().granted()) return std::unexpected(std::string(kErrAccessibility));
    auto runner = std::make_unique<FakeRunner>();
    std::lock_guard lock(mutex_);
    started.push_back({mode, generation, events, runner->stopped});
    return runner;
  }
  std::expected<void, std::string> probe() override {
    ++probes;
    if (!permissions_->read().granted()) return std::unexpected(std::string(kErrAccessibility));
    return {};
  }
  std::optional<std::string> unavailable_reason() override { return unavailable; }

  std::vector<StartedRunner> started;
  std::optional<std::string> unavailable;
  std::atomic<int> probes{0};

 private:
  std::shared_ptr<FakePermissions> permissions_;
  std::mutex mutex_;
};

// Records the calls of the owner thread and keeps the state's recording
// flags and task counter as the pipeline does.
class RecordingRecorder : public RecordingControl {
 public:
  explicit RecordingRecorder(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  std::expected<void, std::string> start_recording(const std::optional<ShortcutProfile>& profile) override {
    const auto at = std::chrono::steady_clock::now();
    std::function<void()> wait;
    {
      std::lock_guard lock(mutex_);
      calls.push_back("start:" + (profile ? profile->hotkey : std::string("none")));
      start_times.push_back(at);
      // The hook is copied here and run without the mutex, so it may itself wait for or read the
      // calls. Waiters are woken first and can act while the start is still under way.
      wait = while_starting_;
      cv_.notify_all();
    }
    // A start that takes its time, as a real one may.
    if (wait) wait();
    std::lock_guard lock(mutex_);
    // Checked after the hook has run. A refused start is already in `calls` but takes no task id
    // and leaves the session alone.
    if (state_->is_recording) return std::unexpected(std::string("Already recording"));
    const uint64_t task = state_->next_task_id();
    state_->start_session(task, profile);
    state_->is_recording = true;
    return {};
  }
  // Leaves the session in place, unlike a cancel, which clears it. Neither checks that a recording
  // runs, so a needless call shows up in `calls` as well.
  std::expected<std::optional<std::string>, std::string> stop_recording() override {
    std::lock_guard lock(mutex_);
    calls.push_back("stop");
    state_->is_recording = false;
    cv_.notify_all();
    return std::optional<std::string>{};
  }
  std::expected<void, std::string> cancel_recording() override {
    std::lock_guard lock(mutex_);
    calls.push_back("cancel");
    state_->is_recording = false;
    state_->clear_session();
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> snapshot_calls() {
    std::lock_guard lock(mutex_);
    return calls;
  }
  bool wait_calls(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return calls.size() >= n; });
  }

  // Public for tests that run on one thread; with a live owner thread use snapshot_calls or
  // wait_calls, which take the lock.
  std::vector<std::string> calls;
  std::vector<std::chrono::steady_clock::time_point> start_times;
  // Runs inside each start, after the call is noted.
  void set_while_starting(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    while_starting_ = std::move(fn);
  }

 private:
  std::shared_ptr<AppState> state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> while_starting_;
};

}  // namespace murmex::shortcut::test
