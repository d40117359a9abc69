/*
 * Takes a failed history entry back through recognition, text clean-up, polishing and delivery.
 * retry_transcription drives the whole path: it looks the entry up, has it checked and turned into
 * a plan, decodes the kept recording, and passes the recognised text through the post-processing
 * steps. The plan fixes engine, model, language and task id before the first event goes out, and
 * it travels with the output so the history records what really ran. History is written before the
 * recording is deleted and before the text is inserted, so a failure on the way leaves the
 * recording in place. The history mutex and the settings lock are held only for short blocks, not
 * across a suspension.
 */
#include "services/retry_transcription.h"

#include <sndfile.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <mutex>

#include "text_processing/insertion_text.h"
#include "text_processing/postprocess.h"
#include "events/emitters.h"
#include "history/saving.h"
#include "history/store.h"
#include "logging/log.h"
#include "services/finalize.h"
#include "services/pipeline.h"
#include "services/polish_step.h"
#include "state/app_state.h"
#include "stt_engine/unified_manager.h"
#include "utils/memory.h"
#include "utils/runtime.h"

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong
// deallocation when it inlines these frames: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmex::services {

namespace asio = boost::asio;

namespace {

// Takes history_mutex itself, so it is called without that lock held. An absent store and a failed
// write both come back as error text, which the caller returns in place of the recognition error.
std::expected<void, std::string> mark_retry_entry_error(AppState& state, const std::string& id,
                                                        const std::string& error) {
  std::lock_guard lock(state.history_mutex);
  if (!state.history) return std::unexpected(std::string("Failed to update entry: history store not available"));
  if (auto r = state.history->mark_error(id, error); !r) return std::unexpected("Failed to update entry: " + r.error());
  return {};
}

// Same locking as the error variant. The caller deletes the recording only after this has
// succeeded.
std::expected<void, std::string> update_retry_entry_success(AppState& state, const std::string& id,
                                                            const EntryUpdates& updates) {
  std::lock_guard lock(state.history_mutex);
  if (!state.history) return std::unexpected(std::string("Failed to update entry: history store not available"));
  if (auto r = state.history->update_entry(id, updates); !r)
    return std::unexpected("Failed to update entry: " + r.error());
  return {};
}

// Tells the interface about a failure; callers mark the history entry first. The detailed error
// goes out with the retry event, while the pill shows only the general failure text.
void apply_retry_error(const std::string& id, uint64_t task_id, const std::string& error) {
  events::emit_retry_error(id, task_id, error);
  events::emit_retry_state(id, events::RetryStatus::Error, task_id);
  events::emit_pill_tooltip(kFailureTooltip, kFailureTooltipMs, std::nullopt);
}

// The path comes from the history database: only the confined helper deletes it.
void cleanup_retry_audio_file(AppState& state, const std::string& path) {
  remove_kept_recording(state, path, "audio_cleanup_failed_after_retry");
}

}  // namespace

// Checks the entry and fixes everything the retry will use. The cheap checks come first and the
// task id is drawn last, so a refused entry uses up no id.
std::expected<PreparedRetryTranscription, std::string> prepare_retry_transcription(AppState& state,
                                                                                   const std::string& entry_id,
                                                                                   const TranscriptionEntry& entry) {
  if (entry.status != "error") return std::unexpected(std::string("Entry is not in error state"));
  if (!entry.audio_path) return std::unexpected(std::string("No audio file saved for this entry"));
  // The path comes from the history database: only a recording of ours is read.
  auto audio = readable_kept_recording(state, *entry.audio_path);
  // The message names the path as stored in the entry; the plan below uses the path the helper
  // returned.
  if (!audio) return std::unexpected("Audio file not found: " + *entry.audio_path);
  std::string model, language;
  {
    // Both values are copied in one locked block so they belong together, and the lock is released
    // before the model is resolved.
    auto s = state.settings.lock();
    model = s->model;
    language = s->stt_engine_language;
  }
  // The resolved model can differ from the one in the settings, so the plan carries the resolved
  // name, and the history entry later shows that one.
  auto [engine, resolved] = state.engine_manager->resolve_available_model(model, language);
  PreparedRetryTranscription p;
  p.entry_id = entry_id;
  p.audio_path = std::move(*audio);
  // The false is the cloud flag: a retry runs on a local engine even if the failed dictation used
  // a cloud provider.
  p.plan = RetryExecutionPlan{std::string(as_str(engine)), resolved, language, false, engine};
  p.task_id = state.next_task_id();
  return p;
}

std::expected<std::vector<float>, std::string> load_retry_audio_samples_f32(const std::string& path) {
  // libsndfile expects a zeroed format field when a file is opened for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // With no handle to ask, sf_strerror(nullptr) gives the reason of the failed open.
  if (!f) return std::unexpected("Failed to open audio file: " + std::string(sf_strerror(nullptr)));
  // Sized in samples, not frames: 100 stereo frames need 200 values.
  std::vector<int16_t> pcm(static_cast<size_t>(info.frames) * static_cast<size_t>(std::max(1, info.channels)));
  // Counts single samples across channels, matching the buffer size, and may return fewer than
  // asked.
  sf_count_t got = sf_read_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(f);
  // Cuts the buffer to what was really read, so a truncated file adds no trailing zeros; a
  // negative count becomes an empty buffer and is reported below.
  pcm.resize(static_cast<size_t>(std::max<sf_count_t>(0, got)));
  if (pcm.empty()) return std::unexpected(std::string("Audio file is empty"));
  std::vector<float> samples;
  samples.reserve(pcm.size());
  // Dividing by 32768 maps -32768 to -1.0 and keeps 32767 just under 1.0.
  for (int16_t s : pcm) samples.push_back(static_cast<float>(s) / 32768.0f);
  // Stereo samples are interleaved, so each pair becomes one value: 0.5 and 0.25 give 0.375. A
  // lone last sample is paired with zero. This must come before the rate change, which steps
  // through single samples and would otherwise mix up the channels.
  if (info.channels == 2) {
    std::vector<float> mono;
    mono.reserve((samples.size() + 1) / 2);
    for (size_t i = 0; i < samples.size(); i += 2)
      mono.push_back((samples[i] + (i + 1 < samples.size() ? samples[i + 1] : 0.0f)) / 2.0f);
    samples = std::move(mono);
  }
  if (info.samplerate == 16000) return samples;
  // Nearest earlier sample: enough for recognition of a kept recording.
  const float ratio = 16000.0f / static_cast<float>(info.samplerate);
  // At 32000 Hz the ratio is 0.5: 100 samples give 50, and output 3 reads input 6. At 8000 Hz the
  // ratio is 2, so outputs 0 and 1 both read input 0.
  const auto out_len = static_cast<size_t>(ratio * static_cast<float>(samples.size()));
  std::vector<float> out;
  out.reserve(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    auto idx = static_cast<size_t>(static_cast<float>(i) / ratio);
    // Float rounding could push the last index past the end; such a sample is dropped.
    if (idx < samples.size()) out.push_back(samples[idx]);
  }
  return out;
}

// The arguments are taken by value so they live in the coroutine frame across the wait. File
// reading and conversion run directly on the calling thread before the first suspension.
asio::awaitable<std::expected<RetryTranscriptionOutput, std::string>> transcribe_retry_audio_file(
    PreparedRetryTranscription prepared, std::shared_ptr<UnifiedEngineManager> manager) {
  auto samples = load_retry_audio_samples_f32(prepared.audio_path);
  if (!samples) co_return std::unexpected(samples.error());
  auto request = TranscriptionRequest(std::move(*samples))
                     .with_model(prepared.plan.model_name)
                     .with_language(prepared.plan.language);
  auto result = co_await manager->transcribe(prepared.plan.engine_type, std::move(request));
  if (!result) co_return std::unexpected("Transcription failed: " + result.error());
  co_return RetryTranscriptionOutput{std::move(result->text), prepared.plan, result->total_ms};
}

EntryUpdates build_retry_entry_updates(const RetryTranscriptionOutput& output, const std::string& final_text,
                                       uint64_t polish_ms) {
  EntryUpdates u;
  u.raw_text = output.raw_text;
  u.final_text = final_text;
  u.stt_engine = output.plan.engine_label;
  u.stt_model = output.plan.model_name;
  u.language = output.plan.language;
  u.stt_duration_ms = static_cast<int64_t>(output.stt_ms);
  // Zero means no polish ran: the duration stays unset and polish_applied is false. With 120 the
  // entry gets 120 and true.
  if (polish_ms > 0) u.polish_duration_ms = static_cast<int64_t>(polish_ms);
  u.polish_applied = polish_ms > 0;
  u.is_cloud = output.plan.cloud;
  return u;
}

// Errors found before the Transcribing event only return their text and leave the entry as it was;
// recognition errors and an empty result are also written to the entry.
asio::awaitable<std::expected<std::string, std::string>> retry_transcription(std::shared_ptr<AppState> state,
                                                                            std::string entry_id) {
  if (!state) co_return std::unexpected(std::string("AppState not available"));
  if (state->is_recording.load() || state->is_transcribing.load())
    co_return std::unexpected(std::string("Cannot retry while a recording or transcription is in progress"));
  std::optional<TranscriptionEntry> entry;
  {
    // The scope ends before the first co_await, since a coroutine may resume on another thread and
    // a mutex must be released by the thread that locked it.
    std::lock_guard lock(state->history_mutex);
    if (!state->history) co_return std::unexpected(std::string("Failed to get entry: history store not available"));
    auto got = state->history->get_entry(entry_id);
    if (!got) co_return std::unexpected("Failed to get entry: " + got.error());
    entry = std::move(*got);
  }
  if (!entry) co_return std::unexpected(std::string("Entry not found"));
  auto prepared = prepare_retry_transcription(*state, entry_id, *entry);
  if (!prepared) co_return std::unexpected(prepared.error());
  const uint64_t task_id = prepared->task_id;
  const std::string audio_path = prepared->audio_path;
  log::info("retry_transcription_started",
            {{"entry_id", entry_id}, {"audio_path", log::dbg(audio_path)}, {"task_id", task_id}});
  events::emit_retry_state(entry_id, events::RetryStatus::Transcribing, task_id);

  // Passes a copy of the prepared data; the plan comes back inside the output.
  auto output = co_await transcribe_retry_audio_file(*prepared, state->engine_manager);
  // The recording read back and its decode are gone.
  memory::return_free_pages_later();
  if (!output) {
    if (auto m = mark_retry_entry_error(*state, entry_id, output.error()); !m) co_return std::unexpected(m.error());
    apply_retry_error(entry_id, task_id, output.error());
    co_return std::unexpected("Transcription failed: " + output.error());
  }

  bool correction_memory = false, filler_removal = false, normalization = false;
  std::string glossary, dictionary;
  {
    // Read only now, so changes made during recognition still apply to the clean-up, whereas model
    // and language were settled before it.
    auto s = state->settings.lock();
    correction_memory = s->correction_memory_enabled;
    filler_removal = s->native_filler_removal;
    normalization = s->native_text_normalization;
    glossary = s->stt_engine_user_glossary;
    dictionary = s->custom_dictionary;
  }
  PostSttResult post = apply_post_stt_processing(output->raw_text, correction_memory, filler_removal, normalization,
                                                 glossary, dictionary, task_id, "retry");
  PolishProcessingResult polish;
  // Clean-up can leave nothing of the recognised text. Polishing is then skipped and the empty
  // check further down decides.
  if (post.text.empty()) {
    polish = PolishProcessingResult::skipped("", "empty postprocess text");
  } else {
    // A retry polishes as a dictation without a profile of its own would.
    const auto target = ProcessingEventTarget::retry(state, entry_id);
    polish = co_await maybe_polish_transcription_text(state, target, task_id, post.text,
                                                      default_polish_template_id(*state));
  }
  // The history keeps exactly what is typed.
  const std::string final_text = make_insertion_safe(polish.text);
  // Tested after polishing and the insertion clean-up, so text lost at any step counts as a
  // failure. The recording is not deleted on this path.
  if (final_text.empty()) {
    const std::string error = "Retry produced empty transcription";
    if (auto m = mark_retry_entry_error(*state, entry_id, error); !m) co_return std::unexpected(m.error());
    apply_retry_error(entry_id, task_id, error);
    co_return std::unexpected(error);
  }
  // Must succeed before the recording is removed: if the write fails, the function returns here
  // and the audio is still on disk.
  if (auto u = update_retry_entry_success(*state, entry_id, build_retry_entry_updates(*output, final_text, polish.polish_ms));
      !u)
    co_return std::unexpected(u.error());
  cleanup_retry_audio_file(*state, audio_path);
  log::info("retry_transcription_completed", {{"entry_id", entry_id},
                                              {"text_len", final_text.size()},
                                              {"postprocess_ms", post.postprocess_ms},
                                              {"normalization_applied", post.normalization_applied},
                                              {"corrections_applied", post.corrections_applied},
                                              {"hotwords_applied", post.hotwords_applied},
                                              {"glossary_applied", post.glossary_applied},
                                              {"polish_ms", polish.polish_ms},
                                              {"polish_wall_ms", polish.polish_wall_ms},
                                              {"polish_queue_ms", polish.polish_queue_ms},
                                              {"fallback_reason", polish.failure_reason.value_or("none")}});

  // Sent once the entry is rewritten, so a listener that reloads the history finds the new text.
  events::emit_retry_complete(entry_id, task_id, final_text);
  events::emit_retry_state(entry_id, events::RetryStatus::Completed, task_id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Waits on a timer before inserting, which suspends the coroutine without blocking its thread.
  timer.expires_after(pipeline_timings().insert_delay);
  co_await timer.async_wait(asio::use_awaitable);
  // A named callable: g++ 12 mishandles temporaries inside co_await.
  auto work = [final_text, task_id, entry_id] {
    insert_text_with_metrics(final_text, task_id, "retry", entry_id);
  };
  // Insertion blocks, so it runs off the async threads. Awaiting it makes sure the text has been
  // handed over before edits to it are observed.
  co_await rt::spawn_blocking(std::move(work));
  // Reads the setting afresh instead of using the earlier copy, so switching it off during
  // polishing or delivery takes effect here.
  if (state->settings.lock()->correction_memory_enabled) observe_post_delivery_edit(final_text);
  co_return final_text;
}

}  // namespace murmex::services
