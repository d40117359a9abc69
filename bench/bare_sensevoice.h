#pragma once
// The bare sherpa-onnx configuration for a generated SenseVoice model, as the
// library's own examples build it: the baseline of the recognition benches.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "stt_engine/sherpa_onnx/c_api.h"

namespace murmex::bench {

struct BareConfig {
  std::string model, tokens;
  SherpaOnnxOfflineRecognizerConfig c;
  // `dir` holds model.int8.onnx and tokens.txt.
  explicit BareConfig(const std::filesystem::path& dir)
      : model((dir / "model.int8.onnx").string()), tokens((dir / "tokens.txt").string()) {
    std::memset(&c, 0, sizeof c);
    c.feat_config.sample_rate = 16000;
    c.feat_config.feature_dim = 80;
    c.model_config.num_threads = std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    c.model_config.provider = "cpu";
    c.model_config.tokens = tokens.c_str();
    c.model_config.sense_voice.model = model.c_str();
    c.model_config.sense_voice.language = "auto";
    c.model_config.sense_voice.use_itn = 1;
    c.max_active_paths = 4;
  }
  BareConfig(const BareConfig&) = delete;
  BareConfig& operator=(const BareConfig&) = delete;
};

}  // namespace murmex::bench
