#pragma once
// The polish step of a dictation and of a retry: picks the template's prompt,
// gathers the vocabulary and the focused window's text, asks the cloud
// provider or the local model, and always comes back with a text to deliver
// (the raw one after any failure) — it never fails.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "polish_engine/traits.h"
#include "services/polish_outcome.h"
#include "services/processing_target.h"

namespace murmex {
class AppState;
}

namespace murmex::services {

boost::asio::awaitable<PolishProcessingResult> maybe_polish_transcription_text(
    std::shared_ptr<AppState> state, const ProcessingEventTarget& target, uint64_t task_id, std::string text,
    std::optional<std::string> template_id);

// The template a dictation without a profile of its own uses: "filler" when
// the settings ask for refinement, else none.
std::optional<std::string> default_polish_template_id(AppState& state);

// Why a polish that was asked for did not happen, for the history entry;
// nothing when the text was polished or no polish was asked for.
std::optional<std::string> not_polished_reason(const PolishProcessingResult& result);

// Replaces every engine the step would call (benchmarks); null restores them.
void set_polish_engine_override(std::shared_ptr<PolishEngine> engine);

}  // namespace murmex::services
