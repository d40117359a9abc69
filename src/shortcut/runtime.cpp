/*
 * Carries events from the runners to the receiving thread and matcher snapshots back to the
 * runners. An event enters the channel before the wakeup is signalled, so the woken thread can
 * find it there. A snapshot is replaced whole under the writer lock, and listeners are called only
 * after that lock is released, so they can read the new one.
 */
#include "shortcut/runtime.h"

#include <algorithm>

namespace murmex::shortcut {

std::string_view runner_mode_name(RunnerMode mode) { return mode == RunnerMode::Main ? "main" : "capture"; }

std::string_view permission_status_name(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::Granted: return "granted";
    case PermissionStatus::Denied: return "denied";
    case PermissionStatus::NotDetermined: return "not_determined";
  }
  return "not_determined";
}

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter that has just tested the flag cannot miss the notification
    // before it sleeps.
    signaled_ = true;
  }
  cv_.notify_all();
}

void Wakeup::wait(std::optional<std::chrono::steady_clock::duration> timeout) {
  std::unique_lock lock(mutex_);
  if (timeout)
    cv_.wait_for(lock, *timeout, [&] { return signaled_; });
  else
    cv_.wait(lock, [&] { return signaled_; });
  // Several notifies before this point count as one wake, so one return can stand for many events.
  signaled_ = false;
}

bool RuntimeEventSender::send(RuntimeEvent event) const {
  if (!channel_ || !channel_->try_send(std::move(event))) return false;
  wake();
  return true;
}

void RuntimeEventSender::wake() const {
  if (wake_) wake_->notify();
}

MatcherSnapshot SharedSnapshot::copy() const {
  std::shared_lock lock(mutex_);
  return snapshot_;
}

void SharedSnapshot::publish(MatcherSnapshot snapshot) {
  {
    std::unique_lock lock(mutex_);
    snapshot_ = std::move(snapshot);
    ++version_;
  }
  // Calling copies outside the lock lets a listener add or remove listeners without deadlock; one
  // removed meanwhile may still run once.
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [id, fn] : listeners_) listeners.push_back(fn);
  }
  for (auto& fn : listeners) fn();
}

uint64_t SharedSnapshot::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

int SharedSnapshot::add_listener(std::function<void()> listener) {
  std::lock_guard lock(listeners_mutex_);
  const int id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void SharedSnapshot::remove_listener(int id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.first == id; });
}

}  // namespace murmex::shortcut
