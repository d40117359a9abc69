#pragma once
// Shared pieces of the dictation pipeline: its fixed waits (replaceable in
// tests so they never sleep for long), the join handle of a session task,
// the per-recording capture state kept in AppState, and the hooks through
// which the pipeline reaches subsystems that tests replace.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/recording_capture.h"
#include "runtime_context/window_context.h"
#include "stt_engine/traits.h"
#include "utils/guarded.h"

namespace murmex::services {

struct PipelineTimings {
  std::chrono::milliseconds insert_delay{100};            // completion event to insertion
  std::chrono::milliseconds error_idle_delay{2000};       // failure status to "idle"
  std::chrono::milliseconds window_context_timeout{8000}; // longest wait for the window text
  std::chrono::milliseconds recording_end_poll{20};       // how often the race tests the recording
};
PipelineTimings pipeline_timings();
void set_pipeline_timings(PipelineTimings timings);

// Join handle of one session task: who awaits it learns how it ended.
class SessionTaskHandle {
 public:
  // Called once when the task ends; `error` is set when it ended by a fault.
  void complete(std::exception_ptr error);
  // Runs fn once the task has ended (at once when it already has).
  void on_end(std::function<void(std::exception_ptr)> fn);
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::exception_ptr error_;
  std::function<void(std::exception_ptr)> on_end_;
};

using TaskHandleSlot = Guarded<std::shared_ptr<SessionTaskHandle>>;

// Session tasks that have not ended yet (tests and benchmarks wait on it).
int running_session_tasks();
bool wait_for_session_tasks(std::chrono::milliseconds timeout);
// Bookkeeping of running_session_tasks for the task's own begin and end.
void session_task_began();
void session_task_ended();

// The focused window's text; the session task races it against the
// recording. Replaceable for tests; null restores the screen capture.
using WindowContextCapture = std::function<boost::asio::awaitable<std::optional<WindowContextBundle>>()>;
void set_window_context_capture(WindowContextCapture capture);
WindowContextCapture window_context_capture();

// The local recognizer of a recording; null (the default) lets the session
// task choose between the on-device streaming and the buffering consumer.
// Benchmarks install an instant one.
struct LocalConsumerRequest {
  std::string model;
  std::string language;
  SttContext context;
};
using LocalConsumerFactory = std::function<std::unique_ptr<RecordingConsumer>(const LocalConsumerRequest&)>;
void set_local_consumer_factory(LocalConsumerFactory factory);
LocalConsumerFactory local_consumer_factory();

// Watches the focused field after a delivery to learn corrections.
using PostDeliveryObserver = std::function<void(std::string text)>;
void set_post_delivery_observer(PostDeliveryObserver observer);
void observe_post_delivery_edit(std::string text);

}  // namespace murmex::services

namespace murmex {

// The live capture pipeline of the current recording (AppState::streaming).
// Releasing it releases its chunk sender.
struct StreamingSttState {
  std::optional<std::filesystem::path> wav_path;
  audio::ChunkSender chunk_sender;
  std::shared_ptr<services::TaskHandleSlot> task_handle = std::make_shared<services::TaskHandleSlot>();
  std::shared_ptr<audio::RecordingCapture> capture;  // raw and pending buffers, processor, rate, channels
  uint64_t task_id = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

}  // namespace murmex
