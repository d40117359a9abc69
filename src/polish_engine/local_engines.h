#pragma once
// The four local polish engines, one per model family. They differ only in
// their constants and hold no state; the server is made ready by the manager.
#include <memory>
#include <string_view>

#include "polish_engine/traits.h"

namespace murmex {

class LocalPolishEngine : public PolishEngine {
 public:
  struct Spec {
    PolishEngineType type;
    std::string_view tag;  // "polish:qwen"
    uint64_t min_model_size_mb;
    bool disable_thinking;
  };
  explicit LocalPolishEngine(Spec spec) : spec_(spec) {}
  PolishEngineType engine_type() const override { return spec_.type; }
  const Spec& spec() const { return spec_; }
  // "Model name required" without a model file; otherwise the local client's outcome.
  boost::asio::awaitable<std::expected<PolishResult, std::string>> polish(PolishRequest request) override;

 private:
  Spec spec_;
};

// Qwen (thinking off, 400 MiB), Lfm (600 MiB), Gemma (1300 MiB), Glm (12288 MiB).
std::shared_ptr<LocalPolishEngine> make_local_polish_engine(PolishEngineType type);

}  // namespace murmex
