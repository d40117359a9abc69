/*
 * Runs the polish step of one dictation and yields the text to deliver, polished or raw. Settings
 * and window text are copied first; then either the cloud or the local path checks its
 * configuration, sets up a preview, calls the engine and sorts the outcome into failed, empty or
 * usable. The preview may type into the focused application while the engine runs, so each path
 * after the call closes or completes it and keeps what it typed. No settings or session lock is
 * held across a co_await.
 */
#include "services/polish_step.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text_processing/postprocess_vocab.h"
#include "logging/log.h"
#include "polish_engine/cloud/engine.h"
#include "polish_engine/manager.h"
#include "polish_engine/templates.h"
#include "runtime_context/window_context.h"
#include "services/finalize.h"
#include "state/app_state.h"
#include "utils/runtime.h"
#include "utils/unicode.h"

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong
// deallocation when it inlines these frames: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmex::services {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using EngineOutcome = std::expected<PolishResult, std::string>;

namespace {

std::mutex g_override_mutex;
// When set, used in place of both the cloud and the local engine. The mutex guards the pointer
// alone; callers work on their own copy.
std::shared_ptr<PolishEngine> g_override;

std::shared_ptr<PolishEngine> engine_override() {
  std::lock_guard lock(g_override_mutex);
  return g_override;
}

// A snapshot of the settings one polish needs. Changes made while the engine runs do not reach
// this dictation, and the settings need not stay locked during the wait.
struct PolishInputs {
  std::string system_prompt;
  std::string provider;
  // Empty when the active provider has no entry in the settings; the cloud path then reports an
  // incomplete configuration.
  std::optional<CloudProviderConfig> cloud_config;
  std::string polish_model;
  bool cloud_enabled = false;
  std::optional<std::string> vocabulary;
};

PolishInputs copy_inputs(AppState& state, const std::string& template_id, uint64_t task_id) {
  PolishInputs in;
  // Held until the return, so all copied values belong to one state of the settings.
  auto s = state.settings.lock();
  // Built-in templates are looked up first, so a custom one with the same id is not reached. An id
  // found in neither place falls back to "filler" and, should that be absent too, to
  // DEFAULT_POLISH_PROMPT.
  if (auto builtin = get_template_by_id(template_id)) {
    in.system_prompt = std::string(builtin->system_prompt);
  } else {
    const auto& custom = s->polish_custom_templates;
    auto it = std::find_if(custom.begin(), custom.end(), [&](const auto& t) { return t.id == template_id; });
    if (it != custom.end()) {
      in.system_prompt = it->system_prompt;
    } else {
      log::warn("template_not_found_fallback", {{"task_id", task_id}, {"template_id", template_id}});
      auto filler = get_template_by_id("filler");
      in.system_prompt = std::string(filler ? filler->system_prompt : DEFAULT_POLISH_PROMPT);
    }
  }
  in.provider = s->active_cloud_polish_provider;
  if (auto it = s->cloud_polish_configs.find(in.provider); it != s->cloud_polish_configs.end())
    in.cloud_config = it->second;
  in.polish_model = s->polish_model;
  in.cloud_enabled = s->cloud_polish_enabled;
  in.vocabulary = build_vocabulary_prompt_section(s->custom_dictionary, s->stt_engine_user_glossary);
  return in;
}

// Copies the shared pointer under the session lock and renders after its release, so building the
// text does not hold up other users of the session. The copy keeps the bundle alive if the session
// ends meanwhile. Without a session or a bundle there is no window text.
std::optional<std::string> render_window_context(AppState& state) {
  std::shared_ptr<WindowContextBundle> bundle;
  {
    auto session = state.session.lock();
    if (session->has_value()) bundle = (*session)->window_context;
  }
  if (!bundle) return std::nullopt;
  return bundle->to_polish_context();
}

// Absent parts are left unset rather than passed as empty strings.
PolishRequest build_request(const std::string& text, const std::string& prompt,
                            const std::optional<std::string>& window_context,
                            const std::optional<std::string>& vocabulary) {
  PolishRequest request(text, prompt);
  if (window_context) request = std::move(request).with_window_context(*window_context);
  if (vocabulary) request = std::move(request).with_vocabulary(*vocabulary);
  return request;
}

// Writes an unmeasured time as "none", which keeps it apart from a measured 0.
std::string opt_ms(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); }

void log_completed(std::string_view event, uint64_t task_id, const PolishResult& r, uint64_t wall, uint64_t queue,
                   std::optional<std::string_view> context) {
  log::Fields fields{{"task_id", task_id},
                     {"chars", r.text.size()},
                     {"polish_ms", r.duration_ms},
                     {"polish_wall_ms", wall},
                     {"polish_queue_ms", queue},
                     {"model_load_ms", opt_ms(r.timings.model_load_ms)},
                     {"context_create_ms", opt_ms(r.timings.context_create_ms)},
                     {"prefill_ms", opt_ms(r.timings.prefill_ms)},
                     {"inference_ms", opt_ms(r.timings.inference_ms)},
                     {"time_to_first_token_ms", opt_ms(r.time_to_first_token_ms)},
                     {"generation_ms", opt_ms(r.generation_ms)}};
  if (context) fields.emplace_back("context", *context);
  log::write(log::Level::Info, event, std::move(fields), log::target_for_file(__FILE__));
}

// After the preview typed part of the answer: the delivered text is what is
// in the focused application, never the raw text on top of it.
PolishProcessingResult keep_typed(PolishProcessingResult r, const std::string& typed) {
  if (typed.empty()) return r;
  // failure_reason is kept: a polish that failed after typing half a sentence delivers that half
  // and still says why.
  r.text = typed;
  r.direct_typed = true;
  return r;
}

// A usable answer: completes the typing the preview began, then the usual
// acceptance; a rejected answer after typing stays as typed.
asio::awaitable<PolishProcessingResult> finish_with_answer(const ProcessingEventTarget& target, uint64_t task_id,
                                                           const std::string& raw, const PolishResult& result,
                                                           std::string_view context, uint64_t wall, uint64_t queue,
                                                           const PolishPreviewHandle& preview) {
  // Decides who puts the text in place. With nothing typed, the answer passes the usual checks and
  // is left to the later delivery; otherwise the preview has to finish what it began.
  const bool typed_any = preview.direct_typed->load(std::memory_order_acquire);
  if (!typed_any) {
    preview.close();
    co_return accept_polish_result(target, task_id, raw, result, context, wall, queue, false);
  }
  std::string typed;
  // accept_polish_result repeats both tests; here they decide, before anything more is typed,
  // whether the preview stops or types the rest.
  if (unusable_polish_answer(raw, result.text) || should_reject_question_answer_polish(raw, result.text)) {
    typed = preview.close();
  } else {
    // Typing blocks: keep it off the runtime's threads.
    auto work = [preview, answer = result.text] { return preview.complete(answer); };
    typed = co_await rt::spawn_blocking(std::move(work));
  }
  // With direct typing set, a rejected question answer is just logged. keep_typed then replaces
  // the text with what the preview reports, which after a close may be just the beginning of the
  // answer.
  PolishProcessingResult r = accept_polish_result(target, task_id, raw, result, context, wall, queue, true);
  co_return keep_typed(std::move(r), typed);
}

// Runs the engine call on its own; resumes with its outcome, or with nothing
// when `limit` passes first (the call is then left to finish unobserved).
asio::awaitable<std::optional<EngineOutcome>> call_with_limit(
    std::function<asio::awaitable<EngineOutcome>()> call, std::optional<Clock::duration> limit) {
  auto executor = co_await asio::this_coro::executor;
  // Without a limit the call runs in this coroutine and its exceptions reach the caller; with one
  // they arrive as an error outcome.
  if (!limit) co_return co_await call();
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, EngineOutcome)>;
  // Room for one outcome lets the runner deliver it and end even if nobody is receiving, either
  // because the call finished early or because the limit has passed. Shared ownership keeps the
  // channel alive for that late send.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto runner = [call = std::move(call), channel]() -> asio::awaitable<void> {
    EngineOutcome out;
    // An exception that escaped the detached coroutine would leave the channel empty, and the
    // waiter would sit out the whole limit before reporting a timeout. As an error string it
    // arrives at once.
    try {
      out = co_await call();
    } catch (const std::exception& e) {
      out = std::unexpected(std::string("polish task panicked: ") + e.what());
    }
    channel->try_send(boost::system::error_code{}, std::move(out));
  };
  // co_spawn receives the lambda itself, not the result of calling it. The coroutine reads its
  // captures from the lambda object, which co_spawn keeps until the coroutine ends.
  asio::co_spawn(executor, std::move(runner), asio::detached);
  asio::steady_timer timer(executor, *limit);
  auto receiving = channel->async_receive(asio::use_awaitable);
  auto waiting = timer.async_wait(asio::use_awaitable);
  // The first side to succeed cancels the other, and the index follows the operand order: 0 is the
  // receive. A timeout therefore cancels the receive, not the engine call, which runs detached.
  auto first = co_await (std::move(receiving) || std::move(waiting));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The reference parameters live in the caller's frame, which stays suspended until this coroutine
// returns. Unlike the local path, this one awaits the engine directly and sets no time limit here.
asio::awaitable<PolishProcessingResult> run_cloud_polish(const ProcessingEventTarget& target, uint64_t task_id,
                                                         const std::string& text, const PolishInputs& in,
                                                         const std::optional<std::string>& window_context,
                                                         Clock::time_point start) {
  const auto& c = in.cloud_config;
  // Key and model are required; an empty base_url is accepted and passed on as it stands.
  if (!c || c->api_key.empty() || c->model.empty()) {
    const std::string reason = "cloud polish configuration incomplete";
    target.emit_polish_error_tooltip(task_id, reason);
    log::warn("polish_cloud_config_incomplete-using_raw",
              {{"task_id", task_id}, {"provider", in.provider}, {"failure_reason", reason}});
    // The wall time is 0 because no engine was called; the time spent so far counts as queue time.
    co_return PolishProcessingResult::using_original(text, 0, elapsed_ms(start), reason);
  }
  // Covers the span from the start of the polish step to here, including the copying of settings
  // and window text. The engine's share is measured separately from engine_start.
  const uint64_t queue = elapsed_ms(start);
  const size_t window_chars = window_context ? unicode::char_count(*window_context) : 0;
  log::info("polish_started-cloud", {{"task_id", task_id},
                                     {"provider", in.provider},
                                     {"model", c->model},
                                     {"has_window_context", window_chars > 0},
                                     {"window_context_chars", window_chars},
                                     {"polish_queue_ms", queue}});
  // The preview gets the same byte limit that unusable_polish_answer applies to the finished
  // answer, computed from the same raw text.
  PolishPreviewHandle preview = target.polish_preview_callback(task_id, max_polish_answer_bytes(text));
  PolishRequest request =
      build_request(text, in.system_prompt, window_context, in.vocabulary).with_preview_callback(preview.callback);
  target.emit_polishing(task_id);
  const auto engine_start = Clock::now();
  std::shared_ptr<PolishEngine> engine = engine_override();
  // The engine is built for this one call from the copied configuration, so a changed key or model
  // takes effect with the next dictation.
  if (!engine)
    engine = std::make_shared<CloudPolishEngine>(
        CloudPolishConfig{in.provider, c->api_key, c->base_url, c->model, c->enable_thinking});
  EngineOutcome outcome = co_await engine->polish(std::move(request));
  const uint64_t wall = elapsed_ms(engine_start);
  if (!outcome) {
    const std::string reason = classify_polish_failure_reason(outcome.error());
    target.emit_polish_error_tooltip(task_id, reason);
    log::warn("polish_failed-cloud_using_raw", {{"task_id", task_id},
                                                {"provider", in.provider},
                                                {"error", outcome.error()},
                                                {"failure_reason", reason}});
    // close() returns what the preview has typed. If that is empty, the raw text stays in the
    // result for delivery.
    co_return keep_typed(PolishProcessingResult::using_original(text, wall, queue, reason), preview.close());
  }
  // An answer of nothing but whitespace counts as a failure; acceptance has no such test and could
  // deliver a blank in place of the dictation.
  if (unicode::trim(outcome->text).empty()) {
    const std::string reason = "cloud model returned empty output";
    target.emit_polish_error_tooltip(task_id, reason);
    log::warn("polish_empty_result-cloud_using_raw",
              {{"task_id", task_id}, {"provider", in.provider}, {"failure_reason", reason}});
    co_return keep_typed(PolishProcessingResult::using_original(text, wall, queue, reason), preview.close());
  }
  log_completed("polish_completed-cloud", task_id, *outcome, wall, queue, std::nullopt);
  co_return co_await finish_with_answer(target, task_id, text, *outcome, "cloud", wall, queue, preview);
}

asio::awaitable<PolishProcessingResult> run_local_polish(std::shared_ptr<AppState> state,
                                                         const ProcessingEventTarget& target, uint64_t task_id,
                                                         const std::string& text, const PolishInputs& in,
                                                         const std::optional<std::string>& window_context,
                                                         Clock::time_point start) {
  constexpr std::string_view context = "local";
  // Copied into the engine call below, which may still be running after a timeout has ended this
  // coroutine.
  auto manager = state->polish_manager;
  std::optional<std::string> reason;
  std::optional<PolishEngineType> engine_type;
  std::optional<std::string> file_name;
  // Each condition fills in what the next one needs: the engine type first, then the file name.
  // Past the chain without a reason, the manager and both values are present, so the dereferences
  // below hold.
  if (in.polish_model.empty()) {
    reason = "no polish model selected";
    log::warn("polish_model_not_configured", {{"task_id", task_id}, {"context", context}, {"failure_reason", *reason}});
  } else if (!manager || !(engine_type = manager->get_engine_by_model_id(in.polish_model))) {
    reason = "unknown polish model";
    log::warn("polish_model_unknown-engine_undetermined", {{"task_id", task_id},
                                                           {"model_id", in.polish_model},
                                                           {"context", context},
                                                           {"failure_reason", *reason}});
  } else if (!(file_name = manager->get_model_filename(*engine_type, in.polish_model)) ||
             !manager->is_model_downloaded(*engine_type, in.polish_model)) {
    reason = "model is not downloaded";
    log::warn("polish_model_not_downloaded-using_raw",
              {{"task_id", task_id}, {"context", context}, {"failure_reason", *reason}});
  }
  if (reason) {
    target.emit_polish_error_tooltip(task_id, *reason);
    co_return PolishProcessingResult::using_original(text, 0, elapsed_ms(start), *reason);
  }

  const uint64_t queue = elapsed_ms(start);
  log::info("polish_started-local", {{"task_id", task_id},
                                     {"engine", debug_name(*engine_type)},
                                     {"model_id", in.polish_model},
                                     {"context", context},
                                     {"polish_queue_ms", queue}});
  const auto limit = local_polish_timeout(text);
  PolishPreviewHandle preview = target.polish_preview_callback(task_id, max_polish_answer_bytes(text));
  PolishRequest request = build_request(text, in.system_prompt, window_context, in.vocabulary)
                              .with_model(*file_name)
                              .with_preview_callback(preview.callback);
  // The limit is used twice: the engine gets it with the request, and call_with_limit stops
  // waiting when it passes even if the engine has not returned.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  target.emit_polishing(task_id);
  const auto engine_start = Clock::now();
  std::shared_ptr<PolishEngine> override = engine_override();
  // std::function needs a copyable callable, and a request captured by value would be const inside
  // the lambda, so moving from it would copy. The shared pointer avoids both. The request is moved
  // out on use, so the call is good for one run.
  auto shared_request = std::make_shared<PolishRequest>(std::move(request));
  auto call = [manager, override, type = *engine_type, shared_request]() -> asio::awaitable<EngineOutcome> {
    if (override) co_return co_await override->polish(std::move(*shared_request));
    co_return co_await manager->polish(type, std::move(*shared_request));
  };
  std::optional<EngineOutcome> outcome = co_await call_with_limit(std::move(call), limit);
  const uint64_t wall = elapsed_ms(engine_start);
  // The outcome has two layers: an empty optional means the limit passed, while an error inside it
  // means the engine itself reported a failure.
  if (!outcome) {
    target.emit_local_polish_timeout_tooltip(task_id);
    log::warn("polish_timeout-local_using_raw", {{"task_id", task_id},
                                                 {"context", context},
                                                 {"timeout_secs", static_cast<int64_t>(limit.count())},
                                                 {"input_chars", unicode::char_count(text)}});
    co_return keep_typed(PolishProcessingResult::using_original(text, wall, queue, "local polish timed out"),
                         preview.close());
  }
  if (!*outcome) {
    const std::string& error = outcome->error();
    const std::string why = classify_polish_failure_reason(error);
    // A timeout reported by the engine shows the same tooltip as one noticed by call_with_limit.
    if (is_local_polish_timeout_error(error))
      target.emit_local_polish_timeout_tooltip(task_id);
    else
      target.emit_polish_error_tooltip(task_id, why);
    log::warn("polish_failed-local_using_raw",
              {{"task_id", task_id}, {"error", error}, {"context", context}, {"failure_reason", why}});
    co_return keep_typed(PolishProcessingResult::using_original(text, wall, queue, why), preview.close());
  }
  const PolishResult& result = **outcome;
  if (unicode::trim(result.text).empty()) {
    const std::string why = "model returned empty output";
    target.emit_polish_error_tooltip(task_id, why);
    log::warn("polish_empty_result-local_using_raw",
              {{"task_id", task_id}, {"context", context}, {"failure_reason", why}});
    co_return keep_typed(PolishProcessingResult::using_original(text, wall, queue, why), preview.close());
  }
  log_completed("polish_completed-local", task_id, result, wall, queue, context);
  co_return co_await finish_with_answer(target, task_id, text, result, context, wall, queue, preview);
}

}  // namespace

// With refinement off there is no template, which maybe_polish_transcription_text takes as a
// request to skip the step.
std::optional<std::string> default_polish_template_id(AppState& state) {
  if (state.settings.lock()->refinement_enabled) return std::string("filler");
  return std::nullopt;
}

// The two exempt reasons mean that no polish was wanted or there was nothing to polish, so no note
// is due. They are compared as whole strings; the first must stay equal to the literal passed to
// skipped() below. "model file is missing" becomes "Not polished: model file is missing".
std::optional<std::string> not_polished_reason(const PolishProcessingResult& result) {
  if (!result.failure_reason || *result.failure_reason == "no polish template" ||
      *result.failure_reason == "empty postprocess text")
    return std::nullopt;
  return "Not polished: " + *result.failure_reason;
}

// Null brings back the regular engines. A polish that already took its copy of the previous engine
// finishes with that one.
void set_polish_engine_override(std::shared_ptr<PolishEngine> engine) {
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(engine);
}

// text and template_id are owned by this coroutine, but target is a reference and must stay valid
// until the polish has ended.
asio::awaitable<PolishProcessingResult> maybe_polish_transcription_text(std::shared_ptr<AppState> state,
                                                                        const ProcessingEventTarget& target,
                                                                        uint64_t task_id, std::string text,
                                                                        std::optional<std::string> template_id) {
  const auto start = Clock::now();
  if (!template_id) {
    log::info("polish_skipped-no_template", {{"task_id", task_id}});
    co_return PolishProcessingResult::skipped(text, "no polish template");
  }
  // Settings and session are locked one after the other, not nested, and both are released before
  // the engine is awaited.
  const PolishInputs in = copy_inputs(*state, *template_id, task_id);
  const std::optional<std::string> window_context = render_window_context(*state);
  // The choice holds for the whole dictation: a failed cloud polish falls back to the raw or
  // already typed text, not to the local model.
  if (in.cloud_enabled)
    co_return co_await run_cloud_polish(target, task_id, text, in, window_context, start);
  co_return co_await run_local_polish(state, target, task_id, text, in, window_context, start);
}

}  // namespace murmex::services
