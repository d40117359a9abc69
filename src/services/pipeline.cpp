/*
 * Holds the process-wide hooks and the count of running session tasks behind one mutex, and
 * implements the handle through which a task reports its end. Hooks are copied out under the lock
 * and run after its release, so a hook may itself call these functions without deadlock. Each
 * session_task_began needs one matching session_task_ended, or waiters run into their timeout.
 */
#include "services/pipeline.h"

#include <condition_variable>

#include "correction_learning/edit_observer.h"
#include "logging/log.h"
#include "sensors/window_context_capture.h"

namespace murmex::services {

namespace {

std::mutex g_mutex;
std::condition_variable g_tasks_cv;
int g_running_tasks = 0;

// Allocated once and not deleted, so the slot stays usable for threads that still run during
// static destruction. The caller must hold g_mutex.
PipelineTimings& timings_slot() {
  static auto* t = new PipelineTimings();
  return *t;
}
WindowContextCapture& capture_slot() {
  static auto* c = new WindowContextCapture();
  return *c;
}
LocalConsumerFactory& consumer_slot() {
  static auto* f = new LocalConsumerFactory();
  return *f;
}
PostDeliveryObserver& observer_slot() {
  static auto* o = new PostDeliveryObserver();
  return *o;
}

}  // namespace

PipelineTimings pipeline_timings() {
  std::lock_guard lock(g_mutex);
  return timings_slot();
}

void set_pipeline_timings(PipelineTimings timings) {
  std::lock_guard lock(g_mutex);
  timings_slot() = timings;
}

// The first call wins and later ones return early. The callback is moved out and runs without the
// lock, so it may use this handle again.
void SessionTaskHandle::complete(std::exception_ptr error) {
  std::function<void(std::exception_ptr)> fn;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    error_ = error;
    fn = std::move(on_end_);
  }
  if (fn) fn(error);
}

// There is one callback slot: a second registration before the end replaces the first. After the
// end, fn runs on the caller's thread with the stored error.
void SessionTaskHandle::on_end(std::function<void(std::exception_ptr)> fn) {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      on_end_ = std::move(fn);
      return;
    }
    error = error_;
  }
  fn(error);
}

bool SessionTaskHandle::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

int running_session_tasks() {
  std::lock_guard lock(g_mutex);
  return g_running_tasks;
}

bool wait_for_session_tasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  return g_tasks_cv.wait_for(lock, timeout, [] { return g_running_tasks == 0; });
}

void session_task_began() {
  std::lock_guard lock(g_mutex);
  ++g_running_tasks;
}

void session_task_ended() {
  std::lock_guard lock(g_mutex);
  --g_running_tasks;
  g_tasks_cv.notify_all();
}

void set_window_context_capture(WindowContextCapture capture) {
  std::lock_guard lock(g_mutex);
  capture_slot() = std::move(capture);
}

WindowContextCapture window_context_capture() {
  {
    std::lock_guard lock(g_mutex);
    if (capture_slot()) return capture_slot();
  }
  return [] { return capture_window_context(); };
}

void set_local_consumer_factory(LocalConsumerFactory factory) {
  std::lock_guard lock(g_mutex);
  consumer_slot() = std::move(factory);
}

LocalConsumerFactory local_consumer_factory() {
  std::lock_guard lock(g_mutex);
  return consumer_slot();
}

void set_post_delivery_observer(PostDeliveryObserver observer) {
  std::lock_guard lock(g_mutex);
  observer_slot() = std::move(observer);
}

void observe_post_delivery_edit(std::string text) {
  PostDeliveryObserver observer;
  {
    std::lock_guard lock(g_mutex);
    observer = observer_slot();
  }
  if (observer) {
    observer(std::move(text));
    return;
  }
  (void)murmex::observe_post_delivery_edit(std::move(text));
}

}  // namespace murmex::services
