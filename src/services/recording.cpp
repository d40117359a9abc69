/*
 * Starts, stops and cancels a recording, and hands its audio to a session task that runs on its
 * own after the start returns. A start claims is_recording, opens the recorder with a callback
 * feeding a chunk queue, then spawns the task that reads that queue; a stop flushes the last audio
 * and drops the remaining sender so the task sees the end of input. recording_control_mutex orders
 * the three operations and is taken before the recorder, streaming and settings locks. It is
 * released while the pill is placed, so a stop or cancel arriving during a start is noted and
 * carried out by the starting thread afterwards.
 */
#include "services/recording.h"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "audio/beep.h"
#include "audio/recorder.h"
#include "audio/wav_writer.h"
#include "events/emitters.h"
#include "logging/log.h"
#include "services/finalize.h"
#include "services/pill_port.h"
#include "services/pipeline.h"
#include "services/session_task.h"
#include "shortcut/manager.h"
#include "state/app_state.h"
#include "stt_engine/unified_manager.h"
#include "utils/memory.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex::services {

namespace {

std::string not_available() { return "AppState not available"; }

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number when cast to
  // unsigned.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void tell_level_monitor(AppState& state, bool metering) {
  // Copies the pointer so that the slot's lock is gone before the send. The result is dropped: a
  // failed notice to the level monitor must not fail a start or stop.
  std::shared_ptr<Channel<bool>> tx = *state.level_monitor_tx.lock();
  if (tx) (void)tx->try_send(metering);
}

// Turns blank settings into "not set": " law " gives "law", while an empty or all-blank text gives
// nothing.
std::optional<std::string> trimmed_or_none(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return std::nullopt;
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// Emptying the slot under its lock hands the state to exactly one caller, so a stop and a cancel
// can't both finish the same session. Later callers get null.
std::shared_ptr<StreamingSttState> take_streaming_state(AppState& state) {
  auto slot = state.streaming.lock();
  return std::exchange(*slot, nullptr);
}

std::shared_ptr<SessionTaskHandle> take_handle(StreamingSttState& st) {
  auto slot = st.task_handle->lock();
  return std::exchange(*slot, nullptr);
}

// Doesn't wait: it only registers a callback that logs the exception the task ended with, if there
// was one. An exception not derived from std::exception is logged as "unknown fault".
void await_streaming_task_in_background(uint64_t task_id, std::shared_ptr<SessionTaskHandle> handle) {
  handle->on_end([task_id](std::exception_ptr error) {
    if (!error) return;
    std::string what = "unknown fault";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::error("streaming_stt_task_panicked", {{"task_id", task_id}, {"error", what}});
  });
}

// Holds the state weakly, so the shortcut side doesn't keep the application state alive. Once the
// state is gone, lock() gives null and each call returns the "AppState not available" error.
class PipelineRecordingControl final : public shortcut::RecordingControl {
 public:
  explicit PipelineRecordingControl(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
  std::expected<void, std::string> start_recording(const std::optional<ShortcutProfile>& profile) override {
    // Passing false leaves the cancel key alone: this path neither registers it on start nor takes
    // it back on cancel.
    return start_recording_sync_internal(state_.lock(), profile, false);
  }
  std::expected<std::optional<std::string>, std::string> stop_recording() override {
    return stop_recording_sync(state_.lock());
  }
  std::expected<void, std::string> cancel_recording() override {
    return cancel_recording_from_hotkey_sync(state_.lock());
  }

 private:
  std::weak_ptr<AppState> state_;
};

}  // namespace

nlohmann::ordered_json RecordingState::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["is_recording"] = is_recording;
  j["is_transcribing"] = is_transcribing;
  j["audio_level"] = audio_level;
  j["output_path"] = output_path ? nlohmann::ordered_json(*output_path) : nlohmann::ordered_json(nullptr);
  return j;
}

// Undoes a start that didn't succeed. The flags and the start time are reset only if
// finish_session accepts this task id; otherwise they are left as they are. After disarm() the
// running recording owns them and the guard does nothing.
RecordingStartGuard::~RecordingStartGuard() {
  if (disarmed_ || !state_) return;
  if (!state_->finish_session(task_id_)) return;
  state_->is_recording.store(false, std::memory_order_release);
  state_->is_transcribing.store(false, std::memory_order_release);
  state_->recording_started_at_ms.store(0, std::memory_order_release);
}

// Reads the settings in one hold of their lock, so the returned values belong together, and
// releases it before the session calls. The new task id is drawn first because the session is
// opened under it.
PreparedRecordingStart prepare_recording_start(AppState& state, const std::optional<ShortcutProfile>& profile) {
  PreparedRecordingStart p;
  bool refinement = false;
  {
    auto s = state.settings.lock();
    p.streaming = s->is_streaming_stt_active();
    p.cloud_config = s->get_active_cloud_stt_config();
    p.language = s->stt_engine_language;
    refinement = s->refinement_enabled;
  }
  // A profile's own template is not passed on: any template means "filler".
  if ((profile && profile->action.polish_template_id) || refinement) p.polish_template_id = "filler";
  p.task_id = state.next_task_id();
  state.start_session(p.task_id, profile);
  state.recording_started_at_ms.store(now_ms(), std::memory_order_release);
  return p;
}

// Expects the caller to hold recording_control_mutex, since the check and the clearing of
// is_recording are separate steps. Returns nothing when no recording runs, which makes a second
// stop harmless. is_transcribing is left untouched.
std::optional<uint64_t> prepare_recording_stop(AppState& state) {
  if (!state.is_recording.load(std::memory_order_acquire)) return std::nullopt;
  const uint64_t task_id = state.task_counter.load(std::memory_order_acquire);
  state.is_recording.store(false, std::memory_order_release);
  tell_level_monitor(state, false);
  return task_id;
}

// Unlike a stop, this also applies while a finished recording is still being transcribed. The bool
// in the result tells the caller whether the recorder was running and has to be stopped. Expects
// recording_control_mutex to be held, and returns nothing when there is nothing to cancel.
std::optional<std::pair<uint64_t, bool>> prepare_recording_cancellation(AppState& state) {
  const bool recording = state.is_recording.load(std::memory_order_acquire);
  if (!recording && !state.is_transcribing.load(std::memory_order_acquire)) return std::nullopt;
  const uint64_t task_id = state.task_counter.load(std::memory_order_acquire);
  state.request_cancellation(task_id);
  state.is_recording.store(false, std::memory_order_release);
  state.is_transcribing.store(false, std::memory_order_release);
  tell_level_monitor(state, false);
  state.clear_session();
  return std::make_pair(task_id, recording);
}

Outcome start_recording_sync(std::shared_ptr<AppState> state, const std::optional<ShortcutProfile>& profile,
                             Clock::time_point issued) {
  return start_recording_sync_internal(std::move(state), profile, true, issued);
}

// Works in three phases: claim the recording under the control lock, place the pill without it,
// then open the session under it again. Requests that arrived in between are carried out last,
// after the lock is released, because stop and cancel take that lock themselves.
Outcome start_recording_sync_internal(std::shared_ptr<AppState> state, const std::optional<ShortcutProfile>& profile,
                                      bool register_cancel, Clock::time_point issued) {
  log::info("start_recording_sync_entered");
  if (!state) return std::unexpected(not_available());
  log::info("start_recording_sync_state_acquired");
  {
    // Test and set in one step, so two starts at the same moment (hotkey and
    // tray) cannot both pass.
    std::lock_guard control(state->recording_control_mutex);
    auto already = [] {
      log::warn("start_recording_sync_already_recording");
      return std::unexpected(std::string("Already recording"));
    };
    if (state->is_recording.load(std::memory_order_acquire)) return already();
    // Drops a start that was issued before a cancel but got here after it. A start issued at 100
    // and handled after a cancel issued at 120 is refused, while one issued at 121 goes ahead.
    if (issued <= state->last_cancel_issued) {
      log::info("start_recording_sync_cancelled_before_start");
      return std::unexpected(std::string(kStartCancelled));
    }
    bool idle = false;
    if (!state->is_recording.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return already();
    // While this is set, stop and cancel only leave their request in request_during_start, so they
    // can't take apart a session that is half built.
    state->recording_starting = true;
    state->request_during_start = AppState::RequestDuringStart::None;
  }

  // Placing the pill waits for the main thread, where the tray stops and
  // cancels: not under the control lock.
  log::info("start_recording_sync_positioning_pill");
  std::string pill_position = state->settings.lock()->pill_position;
  services::position_pill(pill_position);

  Outcome result;
  uint64_t task_id = 0;
  AppState::RequestDuringStart request = AppState::RequestDuringStart::None;
  {
    std::lock_guard control(state->recording_control_mutex);
    log::info("start_recording_sync_updating_visibility");
    // A new recording ends the "transcribing" display of an earlier one, so the flag must be
    // cleared before the pill is refreshed.
    state->is_transcribing.store(false, std::memory_order_release);
    services::update_pill_visibility();

    log::info("start_recording_sync_playing_beep");
    const bool beep = state->settings.lock()->beep_on_record;
    log::debug("beep_check-start_recording", {{"beep_enabled", beep}});
    if (beep) {
      log::debug("beep_play-start");
      audio::play_start_beep();
    }

    log::info("start_recording_sync_reading_settings");
    PreparedRecordingStart prepared = prepare_recording_start(*state, profile);
    task_id = prepared.task_id;
    log::info("start_recording_sync_config", {{"cloud_stt_enabled", prepared.streaming},
                                              {"language", prepared.language},
                                              {"polish_template_id", prepared.polish_template_id.value_or("none")}});
    {
      // From here on a failed start is rolled back when this block ends, unless disarm() was
      // reached.
      RecordingStartGuard guard(state, task_id);
      log::info("start_recording_sync_starting_session", {{"task_id", task_id}});
      // Shared with the session task. It turns true only after the Recording event has gone out,
      // which lets the task tell whether its start was already announced.
      auto announced = std::make_shared<std::atomic<bool>>(false);
      result = start_unified_recording(state, task_id, prepared.streaming, prepared.cloud_config, prepared.language,
                                       prepared.polish_template_id, announced);
      if (result) {
        guard.disarm();
        tell_level_monitor(*state, true);
        log::info("recording_started", {{"task_id", task_id}, {"streaming", prepared.streaming}});
        events::emit_recording_state(events::RecordingStatus::Recording, task_id);
        announced->store(true, std::memory_order_release);
      }
    }
    // Runs after the guard's block has ended, so the pill is drawn from the flags as the rollback
    // left them.
    if (!result) services::update_pill_visibility();
    // Cleared in the same hold of the lock that collects the request. A stop or cancel thus either
    // gets its request in before this point or finds a finished start and acts directly; none is
    // lost between the two.
    state->recording_starting = false;
    request = std::exchange(state->request_during_start, AppState::RequestDuringStart::None);
  }

  // A stop or cancel that came while this start was under way. The cancel
  // key was not registered yet, so there is none to take back (and this may
  // be the shortcut thread, which must not wait for itself).
  if (request == AppState::RequestDuringStart::Cancel) {
    log::info("recording_request_during_start", {{"task_id", task_id}, {"request", "cancel"}});
    (void)cancel_recording_internal(state, false, Clock::time_point{});
    return result;
  }
  // Also runs after a failed start, where the stop finds no recording and returns without effect.
  if (request == AppState::RequestDuringStart::Stop) {
    log::info("recording_request_during_start", {{"task_id", task_id}, {"request", "stop"}});
    if (auto r = stop_recording_sync(state); !r) log::warn("recording_stop_after_start_failed", {{"error", r.error()}});
    return result;
  }
  if (!result) {
    // A hotkey or the tray has no one to answer: the pill says why.
    events::emit_pill_tooltip(failure_tooltip("Recording could not start: " + result.error()), kFailureTooltipMs,
                              task_id);
    return result;
  }
  // Only these two modes show the cancel hint; a start without a profile shows none.
  if (profile && (profile->trigger_mode == TriggerMode::Toggle || profile->trigger_mode == TriggerMode::DoubleTap))
    events::emit_pill_tooltip(std::string_view(kCancelHint), kCancelHintMs, task_id);
  if (register_cancel) {
    if (auto manager = shortcut::installed_shortcut_manager()) (void)manager->register_cancel(task_id);
  }
  return {};
}

// Builds the audio path from recorder to session task: chunk queue, processor and capture,
// streaming state, recorder, and last the task, which needs the sample rate and channel count the
// recorder reports. Returns once the task is spawned and doesn't wait for a transcription. An
// error means the recorder didn't open and no task was spawned.
Outcome start_unified_recording(std::shared_ptr<AppState> state, uint64_t task_id, bool streaming,
                                CloudSttConfig cloud_config, std::string language,
                                std::optional<std::string> polish_template_id,
                                std::shared_ptr<std::atomic<bool>> announced) {
  if (!state) return std::unexpected(not_available());
  std::string device, denoise_mode;
  std::optional<std::string> domain, subdomain, glossary;
  bool vad_enabled = false, window_context_enabled = false;
  {
    // Copies everything in one hold, so the settings lock isn't held while directories are created
    // and the device is opened.
    auto s = state->settings.lock();
    device = s->audio_device;
    domain = trimmed_or_none(s->stt_engine_work_domain);
    subdomain = trimmed_or_none(s->stt_engine_work_subdomain);
    glossary = trimmed_or_none(s->stt_engine_user_glossary);
    denoise_mode = s->denoise_mode;
    vad_enabled = s->vad_enabled;
    window_context_enabled = s->window_context_enabled;
  }

  auto [sender, queue] = audio::make_chunk_queue();
  std::filesystem::path wav_path = audio::recording_file_path(task_id, std::chrono::system_clock::now());
  std::error_code ec;
  std::filesystem::create_directories(AppPaths::recordings_dir(), ec);
  // Only logged: a missing directory doesn't stop the recording from starting.
  if (ec) log::warn("recordings_directory_creation_failed", {{"error", ec.message()}});

  std::optional<std::string> input_device;
  // "default" becomes no device name; any other value is passed on as it stands.
  if (device != "default") input_device = device;

  std::optional<std::filesystem::path> vad_model;
  // The model path is set only when voice detection is enabled and the model is already
  // downloaded; nothing is fetched here.
  if (vad_enabled && state->engine_manager && state->engine_manager->is_vad_model_downloaded())
    vad_model = state->engine_manager->vad_model_path();
  auto processor = std::make_unique<audio::StreamAudioProcessor>(denoise_mode, vad_enabled, vad_model);
  auto capture = audio::make_recording_capture(task_id, std::move(processor));

  auto st = std::make_shared<StreamingSttState>();
  st->wav_path = wav_path;
  // This second sender keeps the queue open after the recorder's callback is gone, so a stop can
  // still push the last piece of audio.
  st->chunk_sender = sender;
  st->capture = capture;
  st->task_id = task_id;
  auto handle_slot = st->task_handle;
  {
    // Declared outside the inner block so that an earlier state is destroyed after the slot's lock
    // is released, not while it is held.
    std::shared_ptr<StreamingSttState> previous;
    {
      auto slot = state->streaming.lock();
      previous = std::exchange(*slot, st);
    }
  }

  std::expected<std::pair<uint32_t, uint16_t>, std::string> opened;
  {
    std::lock_guard lock(state->recorder_mutex);
    if (!state->recorder)
      opened = std::unexpected(std::string("audio recorder not available"));
    else
      opened = state->recorder->start_streaming(input_device, audio::make_chunk_callback(capture, sender));
  }
  // From here the recorder's callback and the streaming state hold the
  // queue's two senders; the queue closes when both are gone.
  sender = audio::ChunkSender();
  if (!opened) {
    log::error("recorder_start_failed-cloud", {{"error", opened.error()}});
    // The caller's guard clears this flag only after the return, so it is cleared here first for
    // the pill refresh that follows.
    state->is_recording.store(false, std::memory_order_release);
    services::update_pill_visibility();
    return std::unexpected(opened.error());
  }
  const auto [sample_rate, channels] = *opened;
  {
    auto slot = state->streaming.lock();
    // The format is written under the slot's lock, and only if this state is still the current
    // one; a state that was taken or replaced meanwhile is left alone.
    if (*slot == st) {
      st->sample_rate = sample_rate;
      st->channels = channels;
    }
  }

  SessionTaskInputs inputs;
  inputs.state = state;
  inputs.cloud_config = std::move(cloud_config);
  inputs.language = std::move(language);
  inputs.polish_template_id = std::move(polish_template_id);
  inputs.chunks = queue;
  inputs.task_id = task_id;
  inputs.domain = std::move(domain);
  inputs.subdomain = std::move(subdomain);
  inputs.glossary = std::move(glossary);
  inputs.window_context_enabled = window_context_enabled;
  inputs.streaming = streaming;
  inputs.sample_rate = sample_rate;
  inputs.channels = channels;
  inputs.raw = capture->raw;
  inputs.wav_path = wav_path;
  inputs.announced = std::move(announced);

  auto handle = std::make_shared<SessionTaskHandle>();
  // Counted before the spawn, because the task may run and finish on another thread before
  // co_spawn returns; the matching session_task_ended is in the completion handler.
  session_task_began();
  // The completion handler itself holds the state weakly, so a handler that outlives the task's
  // inputs doesn't prolong the state's life.
  std::weak_ptr<AppState> weak = state;
  boost::asio::co_spawn(rt::io(), run_session_task(std::move(inputs)), [handle, weak](std::exception_ptr error) {
    // A task that died must not leave the pipeline "transcribing" for good.
    if (error) {
      if (auto s = weak.lock()) s->is_transcribing.store(false, std::memory_order_release);
    }
    // Passes the task's exception, or null, to whoever registered with on_end. The transcribing
    // flag has already been cleared by then if the task failed.
    handle->complete(error);
    session_task_ended();
    // The recording and its decode are gone: their pages go back too.
    memory::return_free_pages_later();
  });
  *handle_slot->lock() = handle;

  log::info("recording_started-unified",
            {{"task_id", task_id}, {"sample_rate", sample_rate}, {"channels", channels}, {"cloud", streaming}});
  return {};
}

// Ends the input and returns without waiting for the text; on success the returned optional is
// empty. The order matters: stop the recorder, take the streaming state, flush the tail, then drop
// the last sender. Flushing before the recorder has stopped could miss audio, and dropping the
// sender first would close the queue to the tail.
std::expected<std::optional<std::string>, std::string> stop_recording_sync(std::shared_ptr<AppState> state) {
  if (!state) return std::unexpected(not_available());
  std::optional<uint64_t> task_id;
  std::shared_ptr<StreamingSttState> st;
  {
    std::lock_guard control(state->recording_control_mutex);
    if (state->recording_starting) {
      // A cancel already noted outranks a stop, so it isn't overwritten.
      if (state->request_during_start != AppState::RequestDuringStart::Cancel)
        state->request_during_start = AppState::RequestDuringStart::Stop;
      return std::optional<std::string>();
    }
    task_id = prepare_recording_stop(*state);
    if (!task_id) return std::optional<std::string>();
    {
      std::lock_guard lock(state->recorder_mutex);
      if (state->recorder) {
        if (auto r = state->recorder->stop(); !r) return std::unexpected(r.error());
      }
    }
    st = take_streaming_state(*state);
  }
  // The control lock is released by now, so neither the beep nor a wait for room in the queue
  // holds up another start or cancel.
  const bool beep = state->settings.lock()->beep_on_record;
  log::debug("beep_check-stop_recording", {{"beep_enabled", beep}});
  if (beep) {
    log::debug("beep_play-stop");
    audio::play_stop_beep();
  }

  // Without a streaming state there is no session to finish here, so the Idle event is sent
  // directly to end the recording display.
  if (!st) {
    log::warn("streaming_state_missing-recording_interrupted", {{"task_id", *task_id}});
    events::emit_recording_state(events::RecordingStatus::Idle, *task_id);
    return std::optional<std::string>();
  }
  if (st->capture) {
    if (auto tail = audio::flush_pending_chunk_for_stop(*st->capture)) {
      // Waits for room in the queue; the session task drains it.
      if (st->chunk_sender.send(std::move(*tail)))
        log::info("audio_tail_flushed_before_finish", {{"task_id", *task_id}});
      else
        log::warn("audio_tail_flush_enqueue_failed", {{"task_id", *task_id}, {"error", "channel closed"}});
    }
  }
  log::info("stt_stopping-awaiting_final", {{"task_id", *task_id}});
  // The handle has to be taken out before the state is dropped below, or a failure of the task
  // would go unlogged.
  if (auto handle = take_handle(*st)) await_streaming_task_in_background(*task_id, std::move(handle));
  st.reset();  // the last sender goes: the session task sees the end of the input
  return std::optional<std::string>();
}

Outcome cancel_recording_sync(std::shared_ptr<AppState> state, Clock::time_point issued) {
  return cancel_recording_internal(std::move(state), true, issued);
}

Outcome cancel_recording_from_hotkey_sync(std::shared_ptr<AppState> state) {
  return cancel_recording_internal(std::move(state), false, Clock::now());
}

// Cancels a recording or a running transcription, and succeeds without effect when there is
// neither. `unregister` must be false on the shortcut thread, because taking back the cancel key
// waits for that thread.
Outcome cancel_recording_internal(std::shared_ptr<AppState> state, bool unregister, Clock::time_point issued) {
  log::info("cancel_recording_sync_entered");
  if (!state) return std::unexpected(not_available());
  const uint64_t current = state->task_counter.load(std::memory_order_acquire);
  if (unregister) {
    // Done before the control lock is taken: the shortcut thread may itself be waiting for that
    // lock in a stop or cancel, and the two would block each other.
    if (auto manager = shortcut::installed_shortcut_manager()) (void)manager->unregister_cancel_for_task(current);
  }
  uint64_t task_id = 0;
  std::shared_ptr<StreamingSttState> st;
  {
    std::lock_guard control(state->recording_control_mutex);
    // Keeps the latest cancel time even when calls arrive out of order. It is stored before any
    // early return, so a cancel that finds nothing running still blocks a start issued earlier.
    state->last_cancel_issued = std::max(state->last_cancel_issued, issued);
    if (state->recording_starting) {
      // Replaces a stop that was noted before, so the whole start is discarded.
      state->request_during_start = AppState::RequestDuringStart::Cancel;
      return {};
    }
    auto prepared = prepare_recording_cancellation(*state);
    if (!prepared) return {};
    const auto [id, was_recording] = *prepared;
    task_id = id;
    if (was_recording) {
      std::lock_guard lock(state->recorder_mutex);
      // A recorder error is ignored, since the session is being thrown away and the remaining
      // cleanup must still run.
      if (state->recorder) (void)state->recorder->stop();
    }
    st = take_streaming_state(*state);
  }
  // No tail is flushed here, unlike in a stop, because the cancelled recording's text isn't
  // wanted. Dropping the state still releases its sender, so the queue can close.
  if (st) {
    if (auto handle = take_handle(*st)) await_streaming_task_in_background(task_id, std::move(handle));
    st.reset();
  }
  services::update_pill_visibility();
  events::emit_recording_state(events::RecordingStatus::Idle, task_id);
  log::info("recording_canceled", {{"task_id", task_id}});
  return {};
}

// Each value is read on its own, so the result isn't a single snapshot: a change during the call
// may show in one field and not in another.
RecordingState get_recording_state(AppState& state) {
  RecordingState r;
  r.is_recording = state.is_recording.load(std::memory_order_acquire);
  r.is_transcribing = state.is_transcribing.load(std::memory_order_acquire);
  r.audio_level = state.audio_level.load(std::memory_order_acquire);
  r.output_path = *state.current_output_path.lock();
  return r;
}

std::shared_ptr<shortcut::RecordingControl> make_recording_control(std::weak_ptr<AppState> state) {
  return std::make_shared<PipelineRecordingControl>(std::move(state));
}

}  // namespace murmex::services
