#include "services/polish_step.h"

#include "text_processing/postprocess.h"
#include "events/emitters.h"
#include "logging/log.h"

namespace murmex::services {

PolishProcessingResult PolishProcessingResult::skipped(std::string_view text, std::string reason) {
  PolishProcessingResult r;
  r.text = strip_trailing_sentence_period(text).first;
  r.fallback_reason = std::move(reason);
  return r;
}

void ProcessingEventTarget::emit_polishing(uint64_t task_id) const {
  switch (kind) {
    case Kind::None: return;
    case Kind::Recording: events::emit_recording_state(events::RecordingStatus::Polishing, task_id); return;
    case Kind::Retry: events::emit_retry_state(entry_id, events::RetryStatus::Polishing, task_id); return;
  }
}

boost::asio::awaitable<PolishProcessingResult> maybe_polish_transcription_text(std::string text,
                                                                               std::optional<std::string> template_id,
                                                                               ProcessingEventTarget,
                                                                               std::shared_ptr<AppState>,
                                                                               uint64_t task_id) {
  // No polish engine is available, so no template can apply.
  log::info("polish_skipped-no_template",
            {{"task_id", task_id}, {"requested_template", template_id ? *template_id : std::string("none")}});
  co_return PolishProcessingResult::skipped(text, "no polish template");
}

}  // namespace murmex::services
