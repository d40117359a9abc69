/*
 * Turns a polish request into a call of the shared local HTTP client, adding the constants of one
 * model family. The factory picks those constants, and polish only works out the model name to
 * send before it hands everything over.
 */
#include "polish_engine/local_engines.h"

#include "polish_engine/local_http.h"
#include "polish_engine/models.h"

namespace murmex {

boost::asio::awaitable<std::expected<PolishResult, std::string>> LocalPolishEngine::polish(PolishRequest request) {
  if (!request.model) co_return std::unexpected(std::string("Model name required"));
  std::string model_file = *request.model;
  // A file outside the family's table is sent under its own name.
  std::string alias = model_file;
  // The row must also be the one this engine's own family has for that id, so a file known only to
  // another family keeps its file name as alias.
  if (auto* row = model_def_from_filename(model_file); row && model_def_of(spec_.type, row->id) == row)
    alias = std::string(row->id);
  LocalHttpPolishConfig config{std::move(request), std::move(model_file), std::move(alias), spec_.tag,
                               spec_.min_model_size_mb, spec_.disable_thinking, spec_.type};
  co_return co_await polish_via_local_http(std::move(config));
}

std::shared_ptr<LocalPolishEngine> make_local_polish_engine(PolishEngineType type) {
  switch (type) {
    case PolishEngineType::Qwen:
      return std::make_shared<LocalPolishEngine>(LocalPolishEngine::Spec{type, "polish:qwen", 400, true});
    case PolishEngineType::Lfm:
      return std::make_shared<LocalPolishEngine>(LocalPolishEngine::Spec{type, "polish:lfm", 600, false});
    case PolishEngineType::Gemma:
      return std::make_shared<LocalPolishEngine>(LocalPolishEngine::Spec{type, "polish:gemma", 1300, false});
    case PolishEngineType::Glm:
      return std::make_shared<LocalPolishEngine>(LocalPolishEngine::Spec{type, "polish:glm", 12288, false});
    case PolishEngineType::Cloud: break;
  }
  // Cloud has no local engine, so callers must expect null.
  return nullptr;
}

}  // namespace murmex
