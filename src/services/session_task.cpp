#include "services/session_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "audio/wav_writer.h"
#include "text_processing/insertion_text.h"
#include "text_processing/postprocess.h"
#include "events/emitters.h"
#include "history/saving.h"
#include "logging/log.h"
#include "runtime_context/window_context.h"
#include "services/finalize.h"
#include "services/pipeline.h"
#include "services/polish_step.h"
#include "services/recording.h"
#include "shortcut/manager.h"
#include "state/app_state.h"
#include "stt_engine/ane/streaming.h"
#include "stt_engine/cloud/mod.h"
#include "stt_engine/buffering_engine.h"
#include "stt_engine/unified_manager.h"
#include "utils/unicode.h"

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong
// deallocation when it inlines these frames: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmex::services {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Wakes the session task when the chunk queue gets a chunk or closes. The
// queue is a plain blocking channel; the signal holds one pending wake-up, so
// none is lost between a look at the queue and the wait.
class ChunkArrival {
 public:
  ChunkArrival(asio::any_io_executor ex, std::shared_ptr<audio::ChunkQueue> queue)
      : signal_(std::make_shared<Signal>(std::move(ex), 1)), queue_(std::move(queue)) {
    queue_->set_on_ready([signal = signal_] { signal->try_send(boost::system::error_code{}); });
  }
  ~ChunkArrival() { queue_->set_on_ready(nullptr); }
  ChunkArrival(const ChunkArrival&) = delete;
  ChunkArrival& operator=(const ChunkArrival&) = delete;

  // The next chunk, or nothing once the queue is closed and drained.
  asio::awaitable<std::optional<audio::Chunk>> next() {
    for (;;) {
      if (auto chunk = queue_->try_recv()) co_return chunk;
      if (queue_->closed()) co_return queue_->try_recv();
      co_await signal_->async_receive(asio::use_awaitable);
    }
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Signal> signal_;
  std::shared_ptr<audio::ChunkQueue> queue_;
};

bool recording_ended(AppState& state, uint64_t task_id) {
  return !state.is_latest_task(task_id) || !state.is_recording.load(std::memory_order_acquire) ||
         state.is_cancellation_requested(task_id);
}

bool cancelled(AppState& state, uint64_t task_id) { return state.is_cancellation_requested(task_id); }

// Once the task no longer reads, senders must fail instead of waiting for room.
struct CloseQueueOnExit {
  std::shared_ptr<audio::ChunkQueue> queue;
  ~CloseQueueOnExit() {
    if (queue) queue->close();
  }
};

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

struct CaptureSlot {
  std::mutex mutex;
  bool done = false;
  std::optional<WindowContextBundle> bundle;
  std::optional<std::string> error;
};

asio::awaitable<void> run_capture(WindowContextCapture capture, std::shared_ptr<CaptureSlot> slot) {
  std::optional<WindowContextBundle> bundle;
  std::optional<std::string> error;
  try {
    bundle = co_await capture();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "window context capture failed";
  }
  std::lock_guard lock(slot->mutex);
  slot->bundle = std::move(bundle);
  slot->error = std::move(error);
  slot->done = true;
}

// The window text, raced against the time limit and the end of the recording.
asio::awaitable<std::optional<WindowContextBundle>> race_window_context(AppState& state, uint64_t task_id) {
  const auto timings = pipeline_timings();
  auto slot = std::make_shared<CaptureSlot>();
  auto ex = co_await asio::this_coro::executor;
  // The capture runs on the blocking pool and cannot be interrupted: a
  // capture that loses the race finishes on its own and its result is dropped.
  auto capture = run_capture(window_context_capture(), slot);
  asio::co_spawn(ex, std::move(capture), asio::detached);
  log::info("window_context_capture_started",
            {{"task_id", task_id}, {"timeout_ms", timings.window_context_timeout.count()}});
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) break;
    }
    if (std::chrono::steady_clock::now() - start >= timings.window_context_timeout) {
      log::warn("window_context_capture_timeout",
                {{"task_id", task_id}, {"timeout_ms", timings.window_context_timeout.count()}});
      co_return std::nullopt;
    }
    if (recording_ended(state, task_id)) {
      log::info("window_context_capture_canceled-recording_ended", {{"task_id", task_id}});
      co_return std::nullopt;
    }
    co_await sleep_for(std::min(timings.recording_end_poll, timings.window_context_timeout));
  }
  std::optional<WindowContextBundle> bundle;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->error) {
      log::warn("window_context_capture_task_failed", {{"task_id", task_id}, {"error", *slot->error}});
      co_return std::nullopt;
    }
    bundle = std::move(slot->bundle);
  }
  if (!bundle) {
    log::info("window_context_capture_unavailable", {{"task_id", task_id}});
    co_return std::nullopt;
  }
  if (recording_ended(state, task_id)) {
    log::info("window_context_capture_discarded-recording_ended", {{"task_id", task_id}});
    co_return std::nullopt;
  }
  co_return bundle;
}

DictationRecord dictation_record(const SessionTaskInputs& in, const HistorySource& source,
                                 const std::optional<std::string>& audio_path) {
  DictationRecord r;
  r.source = source;
  size_t samples = in.raw ? in.raw->lock()->size() : 0;
  r.audio_duration_ms = recording_duration_ms(samples, in.sample_rate, in.channels);
  r.audio_path = audio_path;
  return r;
}

// The raw recording is only worth a file when a failed dictation keeps it
// for a retry: a delivered dictation never waits on the disk for it.
std::optional<std::string> planned_recording_path(const SessionTaskInputs& in) {
  if (!in.raw || !in.wav_path || in.sample_rate == 0 || in.channels == 0 || in.raw->lock()->empty()) return std::nullopt;
  return in.wav_path->string();
}

DictationRecord kept_recording_record(const SessionTaskInputs& in, const HistorySource& source) {
  DictationRecord record = dictation_record(in, source, std::nullopt);
  // Too short to be kept: no file at all.
  if (in.raw && !(record.audio_duration_ms && *record.audio_duration_ms < kMinFailedRecordingMs))
    record.audio_path = audio::save_raw_audio_to_file(in.wav_path, *in.raw, in.sample_rate, in.channels);
  return record;
}

void unregister_cancel_key(uint64_t task_id) {
  if (auto manager = shortcut::installed_shortcut_manager()) (void)manager->unregister_cancel_for_task(task_id);
}

// Phase 6: the end of a task that reached a result.
void end_of_task(AppState& state, uint64_t task_id) {
  state.is_transcribing.store(false, std::memory_order_release);
  if (state.is_latest_task(task_id) && !cancelled(state, task_id)) unregister_cancel_key(task_id);
}

// Cloud recognition failed while the user may still be speaking: the
// connection could not be made, or it dropped mid-stream (then `dropped` is
// the consumer, asked afterwards for the provider's own words). The reason
// shows at once while the pill goes on showing the recording, Escape and
// Enter keep their meaning, the capture goes on until the user stops, and the
// whole recording is kept with a failed entry so a local retry can use it.
asio::awaitable<void> keep_recording_after_cloud_failure(SessionTaskInputs& in, const HistorySource& source,
                                                         std::string error, FailureNotice why,
                                                         RecordingConsumer* dropped) {
  AppState& state = *in.state;
  const uint64_t task_id = in.task_id;
  emit_failure_notice(why, task_id);

  // Chunks have no reader: take them so the capture never finds the queue
  // full. The raw buffer keeps every sample.
  ChunkArrival arrival(co_await asio::this_coro::executor, in.chunks);
  while (co_await arrival.next()) {
  }
  if (cancelled(state, task_id)) {
    if (dropped) co_await dropped->abort();
    discard_canceled_result(state, task_id, std::nullopt);
    co_return;
  }
  if (dropped) {
    // A dead connection answers at once; a live one within the finish limits.
    if (auto finished = co_await dropped->finish(); !finished) error += "\n\nTechnical details: " + finished.error();
  }
  save_infrastructure_failed_history(state, kept_recording_record(in, source), std::move(error));
  state.finish_session(task_id);
  // A stop while connecting showed "transcribing": the error's return to
  // idle must not find the task still at it.
  state.is_transcribing.store(false, std::memory_order_release);
  co_await emit_recording_error_then_idle(in.state, task_id, std::move(why));
  end_of_task(state, task_id);
}

int64_t captured_ms(const SessionTaskInputs& in) {
  return in.raw ? recording_duration_ms(in.raw->lock()->size(), in.sample_rate, in.channels) : 0;
}

// A recording held at least a second that brought less audio than the
// shortest one worth keeping.
bool microphone_stayed_silent(const SessionTaskInputs& in, std::chrono::steady_clock::duration held) {
  return held >= kMicrophoneCheckAfter && captured_ms(in) < kMinFailedRecordingMs;
}

bool final_result_timed_out(const std::string& error) {
  return error.starts_with("Timeout waiting for") && error.ends_with("final result");
}

// The handshake or the provider's session set-up did not answer in time.
bool connect_timed_out(const std::string& error) {
  return error.ends_with(": connection timed out") || error.starts_with("Timed out waiting for");
}

FailureNotice connect_failure_notice(const std::string& error) {
  if (connect_timed_out(error)) return {std::string(kCloudConnectTimeoutNotice), "cloud_connect_timeout"};
  switch (cloud::credential_refusal(error)) {
    case cloud::CredentialRefusal::Unauthorized: return {std::string(kCloudUnauthorizedNotice), "cloud_unauthorized"};
    case cloud::CredentialRefusal::Forbidden: return {std::string(kCloudForbiddenNotice), "cloud_forbidden"};
    case cloud::CredentialRefusal::None: break;
  }
  return {failure_tooltip(error), ""};
}

// The user stopped (not cancelled) while the task still prepares: the pill
// leaves the recording state now rather than when recognition begins.
bool show_stop_while_preparing(AppState& state, uint64_t task_id) {
  if (state.is_recording.load(std::memory_order_acquire) || !state.is_latest_task(task_id) ||
      cancelled(state, task_id))
    return false;
  state.is_transcribing.store(true, std::memory_order_release);
  events::emit_recording_state(events::RecordingStatus::Transcribing, task_id);
  return true;
}

using Connected = std::expected<std::unique_ptr<cloud::StreamingConsumer>, std::string>;

struct ConnectSlot {
  std::mutex mutex;
  std::optional<Connected> result;
};

asio::awaitable<void> run_connect(cloud::StreamingSttClient client, PartialCallback partial,
                                  std::shared_ptr<ConnectSlot> slot) {
  Connected r = co_await cloud::StreamingConsumer::create(std::move(client), std::move(partial));
  std::lock_guard lock(slot->mutex);
  slot->result = std::move(r);
}

// Connects within the client's own limits. A stop meanwhile shows at once
// (`stop_shown`); the connection is still given its time, and the audio
// waits in the queue, so a late connection still recognises all of it.
asio::awaitable<Connected> connect_showing_the_stop(AppState& state, uint64_t task_id, cloud::StreamingSttClient client,
                                                   PartialCallback partial, bool& stop_shown) {
  auto slot = std::make_shared<ConnectSlot>();
  auto connecting = run_connect(std::move(client), std::move(partial), slot);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(connecting), asio::detached);
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->result) co_return std::move(*slot->result);
    }
    if (!stop_shown) stop_shown = show_stop_while_preparing(state, task_id);
    co_await sleep_for(pipeline_timings().recording_end_poll);
  }
}

// The pill's words for a recognition that ended without a text.
FailureNotice finish_failure_notice(const SessionTaskInputs& in, const std::string& error, bool no_model) {
  if (in.streaming && final_result_timed_out(error)) return {std::string(kCloudTimeoutNotice), "cloud_timeout"};
  if (!in.streaming && no_model) return {std::string(kNoModelNotice), "no_model"};
  return {failure_tooltip(error), ""};
}

}  // namespace

std::string failure_tooltip(const std::string& error) {
  constexpr size_t kMaxChars = 160;
  std::string first = error.substr(0, error.find("\n\n"));
  std::u32string text = unicode::decode(unicode::trim(first));
  if (text.empty()) return std::string(kFailureTooltip);
  if (text.size() > kMaxChars) text = text.substr(0, kMaxChars - 1) + U"\u2026";
  return unicode::encode(text);
}

std::string streaming_provider_display_name(std::string_view provider_type) {
  if (provider_type == "volcengine-streaming") return "Volcengine";
  if (provider_type == "aliyun-stream") return "Aliyun";
  if (provider_type == "elevenlabs") return "Eleven Labs";
  return std::string(provider_type);
}

std::expected<cloud::StreamingSttClient, std::string> create_streaming_client(const CloudSttConfig& config,
                                                                           const std::string& language,
                                                                           const SttContext& context) {
  std::optional<std::string> lang;
  if (!language.empty()) lang = language;
  return cloud::StreamingSttClient::create(config, std::move(lang), context);
}

asio::awaitable<void> run_session_task(SessionTaskInputs in) {
  const auto began = std::chrono::steady_clock::now();  // the recording starts with its task
  AppState& state = *in.state;
  const uint64_t task_id = in.task_id;
  CloseQueueOnExit close_queue{in.chunks};

  // ---- Phase 1: the focused window's text ----
  std::optional<std::string> hint;
  if (!in.window_context_enabled) {
    log::debug("window_context_capture_disabled", {{"task_id", task_id}});
  } else {
    auto bundle = co_await race_window_context(state, task_id);
    if (bundle) {
      hint = bundle->to_stt_prompt_hint();
      log::info("window_context_capture_available", {{"task_id", task_id},
                                                     {"source", to_string(bundle->source)},
                                                     {"chars", unicode::char_count(bundle->visible_text)},
                                                     {"has_stt_hint", hint.has_value()}});
      auto session = state.session.lock();
      if (*session && (*session)->task_id == task_id)
        (*session)->window_context = std::make_shared<WindowContextBundle>(*bundle);
    }
  }
  SttContext context{hint, in.domain, in.subdomain, in.glossary};
  if (in.announced) {
    for (int i = 0; i < 2000 && !in.announced->load(std::memory_order_acquire); ++i) co_await sleep_for(1ms);
  }

  // ---- Phase 2: the consumer ----
  std::unique_ptr<RecordingConsumer> consumer;
  HistorySource source;
  bool no_model = false;  // recognition cannot succeed until a model is downloaded
  bool stop_shown = false;  // "transcribing" went out while connecting
  if (in.streaming) {
    const std::string provider = streaming_provider_display_name(in.cloud_config.provider_type);
    source = HistorySource::cloud(in.cloud_config.provider_type, in.cloud_config.model, in.language);
    auto created = create_streaming_client(in.cloud_config, in.language, context);
    if (!created) {
      log::error("streaming_client_create_failed", {{"task_id", task_id}, {"error", created.error()}});
      FailureNotice why{failure_tooltip(created.error()), ""};
      co_await keep_recording_after_cloud_failure(in, source, created.error(), std::move(why), nullptr);
      co_return;
    }
    log::info("streaming_client_created",
              {{"task_id", task_id},
               {"provider", provider},
               {"domain", in.domain.value_or("none")},
               {"subdomain", in.subdomain.value_or("none")},
               {"has_glossary", in.glossary.has_value()},
               {"glossary_chars", in.glossary ? unicode::char_count(*in.glossary) : size_t{0}},
               {"has_initial_prompt", hint.has_value()},
               {"initial_prompt_chars", hint ? unicode::char_count(*hint) : size_t{0}}});
    auto partial = std::make_shared<std::function<void(PartialResult)>>([task_id](PartialResult p) {
      if (p.is_final || p.text.empty()) return;
      events::emit_transcription_partial(p.text, p.is_definite, task_id);
    });
    auto connected = co_await connect_showing_the_stop(state, task_id, std::move(*created), partial, stop_shown);
    if (!connected) {
      log::error("streaming_consumer_connect_failed",
                 {{"task_id", task_id}, {"provider", provider}, {"error", connected.error()}});
      FailureNotice why = connect_failure_notice(connected.error());
      co_await keep_recording_after_cloud_failure(in, source, connected.error(), std::move(why), nullptr);
      co_return;
    }
    consumer = std::move(*connected);
    log::info("streaming_consumer_connected", {{"task_id", task_id}, {"provider", provider}});
  } else {
    std::string model_setting, language_setting, initial_prompt;
    bool ane_streaming = false;
    {
      auto s = state.settings.lock();
      model_setting = s->model;
      language_setting = s->stt_engine_language;
      initial_prompt = s->stt_engine_initial_prompt;
      ane_streaming = s->ane_streaming_enabled;
    }
    auto manager = state.engine_manager;
    auto [engine, model] = manager->resolve_available_model(model_setting, language_setting);
    if (model != model_setting) {
      log::info("model_fallback_applied", {{"requested", model_setting}, {"resolved", model}});
      events::emit_model_resolved(model_setting, model);
    }
    source = HistorySource::local(as_str(engine), model, in.language);
    if (auto factory = local_consumer_factory()) consumer = factory({model, language_setting, context});
    no_model = !consumer && !manager->is_model_downloaded(engine, model);
    if (!consumer && engine == EngineType::Ane) {
      auto streaming = co_await try_create_streaming_consumer(manager, model, language_setting, ane_streaming);
      consumer = std::move(streaming);
    }
    if (!consumer)
      consumer = std::make_unique<BufferingConsumer>(model, language_setting, non_empty(initial_prompt), context,
                                                     manager);
  }

  // ---- Phase 3: every chunk, in order ----
  ChunkArrival arrival(co_await asio::this_coro::executor, in.chunks);
  uint32_t total_chunks = 0;
  bool dropped = false;
  for (;;) {
    auto chunk = co_await arrival.next();
    if (!chunk) break;
    auto sent = co_await consumer->send_chunk(std::move(*chunk));
    if (!sent) {
      log::error("audio_chunk_send_failed", {{"task_id", task_id}, {"error", sent.error()}});
      dropped = in.streaming;
      break;
    }
    ++total_chunks;
  }
  log::info("audio_chunks_all_sent", {{"task_id", task_id}, {"total_chunks", total_chunks}});
  if (dropped) {
    const std::string provider = streaming_provider_display_name(in.cloud_config.provider_type);
    log::warn("streaming_connection_lost-recording_continues", {{"task_id", task_id}, {"provider", provider}});
    std::string error = "Connection to " + provider + " was lost during the recording.";
    FailureNotice why{std::string(kCloudDroppedNotice), "cloud_dropped"};
    co_await keep_recording_after_cloud_failure(in, source, std::move(error), std::move(why), consumer.get());
    co_return;
  }

  // ---- Phase 4: end of input ----
  if (cancelled(state, task_id)) {  // A
    co_await consumer->abort();
    discard_canceled_result(state, task_id, std::nullopt);
    co_return;
  }
  const auto held = std::chrono::steady_clock::now() - began;
  if (microphone_stayed_silent(in, held)) {
    // Held long enough to speak, yet the device sent (almost) nothing: a dead
    // or stalled microphone, which the user must hear of. A quick tap stays silent.
    co_await consumer->abort();
    log::warn("microphone_delivered_no_audio",
              {{"task_id", task_id},
               {"held_ms", std::chrono::duration_cast<std::chrono::milliseconds>(held).count()},
               {"captured_ms", captured_ms(in)}});
    state.finish_session(task_id);
    // Named first: g++ 12 mishandles temporaries inside co_await.
    FinalizeResult outcome = FinalizeResult::failed(FailureNotice{std::string(kNoAudioNotice), "no_audio"});
    co_await apply_finalize_result(in.state, task_id, std::move(outcome));
    end_of_task(state, task_id);
    co_return;
  }
  if (total_chunks == 0) {
    co_await consumer->abort();
    log::info("transcription_skipped_no_audio_chunks", {{"task_id", task_id}});
    auto outcome = finalize_silent_recording(std::nullopt);
    state.finish_session(task_id);
    co_await apply_finalize_result(in.state, task_id, std::move(outcome));
    end_of_task(state, task_id);
    co_return;
  }
  if (!stop_shown) events::emit_recording_state(events::RecordingStatus::Transcribing, task_id);
  state.is_transcribing.store(true, std::memory_order_release);
  log::debug("consumer_finish_invoked", {{"task_id", task_id}});
  auto finished = co_await consumer->finish();

  // ---- Phase 5: after the final answer ----
  if (cancelled(state, task_id)) {  // B
    discard_canceled_result(state, task_id, std::nullopt);
    co_return;
  }
  if (!finished) {
    if (cancelled(state, task_id)) {  // C
      discard_canceled_result(state, task_id, std::nullopt);
      co_return;
    }
    log::error("stt_finish_failed", {{"task_id", task_id}, {"error", finished.error()}});
    // The entry says what to do, as the pill does; the engine's words follow.
    std::string entry_error = finished.error();
    if (!in.streaming && no_model) entry_error = std::string(kNoModelNotice) + "\n\nTechnical details: " + entry_error;
    save_failed_history(state, kept_recording_record(in, source), std::move(entry_error));
    state.finish_session(task_id);
    // Recognition is over: the error path's return to idle must not find
    // this task still "transcribing".
    state.is_transcribing.store(false, std::memory_order_release);
    co_await apply_finalize_result(in.state, task_id,
                                   FinalizeResult::failed(finish_failure_notice(in, finished.error(), no_model)));
    end_of_task(state, task_id);
    co_return;
  }

  const std::string recognised = std::move(*finished);
  bool correction_memory = false, filler_removal = false, normalization = false;
  std::string glossary, dictionary;
  {
    auto s = state.settings.lock();
    correction_memory = s->correction_memory_enabled;
    filler_removal = s->native_filler_removal;
    normalization = s->native_text_normalization;
    glossary = s->stt_engine_user_glossary;
    dictionary = s->custom_dictionary;
  }
  PostSttResult post = apply_post_stt_processing(recognised, correction_memory, filler_removal, normalization, glossary,
                                                 dictionary, task_id, "recording");
  if (cancelled(state, task_id)) {  // D
    discard_canceled_result(state, task_id, std::nullopt);
    co_return;
  }

  PolishProcessingResult polish;
  if (post.text.empty()) {
    polish = PolishProcessingResult::skipped("", "empty postprocess text");
  } else {
    const auto target = ProcessingEventTarget::recording(in.state);
    polish = co_await maybe_polish_transcription_text(in.state, target, task_id, post.text, in.polish_template_id);
  }
  if (cancelled(state, task_id)) {  // E
    discard_canceled_result(state, task_id, std::nullopt);
    co_return;
  }
  // The history keeps exactly what is typed.
  polish.text = make_insertion_safe(polish.text);

  auto opt = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  log::info("transcription_final_received", {{"task_id", task_id},
                                             {"text_len", polish.text.size()},
                                             {"postprocess_ms", post.postprocess_ms},
                                             {"normalization_applied", post.normalization_applied},
                                             {"corrections_applied", post.corrections_applied},
                                             {"hotwords_applied", post.hotwords_applied},
                                             {"glossary_applied", post.glossary_applied},
                                             {"polish_ms", polish.polish_ms},
                                             {"polish_wall_ms", polish.polish_wall_ms},
                                             {"polish_queue_ms", polish.polish_queue_ms},
                                             {"model_load_ms", opt(polish.model_load_ms)},
                                             {"context_create_ms", opt(polish.context_create_ms)},
                                             {"prefill_ms", opt(polish.prefill_ms)},
                                             {"inference_ms", opt(polish.inference_ms)},
                                             {"time_to_first_token_ms", opt(polish.time_to_first_token_ms)},
                                             {"generation_ms", opt(polish.generation_ms)},
                                             {"fallback_reason", polish.failure_reason.value_or("none")}});

  // A delivered dictation's entry names the recording path as before, though
  // no file was written for it.
  FinalizeResult outcome =
      polish.text.empty()
          ? finalize_empty_transcription(state, kept_recording_record(in, source))
          : finalize_successful_transcription_with_delivery(state,
                                                            dictation_record(in, source, planned_recording_path(in)),
                                                            recognised, polish.text, polish.polish_ms,
                                                            polish.direct_typed, not_polished_reason(polish));
  state.finish_session(task_id);
  co_await apply_finalize_result(in.state, task_id, std::move(outcome));
  end_of_task(state, task_id);
}

}  // namespace murmex::services
