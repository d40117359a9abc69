#pragma once
// The flat interface of the on-device speech package (Apple Neural Engine).
// Only Apple Silicon machines have it; elsewhere the platform bridge reports
// that this is not Apple Silicon, so the on-device model is never offered.
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace murmex::ane {

class AneBridge {
 public:
  // Releasing a bridge runs the package's clean-up, then destroys it.
  virtual ~AneBridge() = default;
  virtual bool is_apple_silicon() = 0;
  // Batch recognition; the first run fetches and prepares the model.
  virtual std::expected<void, std::string> init_batch() = 0;
  // Text of 16 kHz mono samples (copied out of the package's string).
  virtual std::expected<std::string, std::string> transcribe(std::span<const float> samples) = 0;
  virtual std::expected<void, std::string> init_streaming() = 0;
  virtual std::expected<void, std::string> start_session() = 0;
  virtual std::expected<void, std::string> feed(std::span<const float> samples) = 0;
  virtual std::expected<std::string, std::string> finish_session() = 0;
};

using BridgeFactory = std::function<std::expected<std::unique_ptr<AneBridge>, std::string>()>;

// A bridge from the current factory (the platform's unless replaced).
std::expected<std::unique_ptr<AneBridge>, std::string> create_bridge();
// Replaces the factory (tests use scripted bridges); an empty one restores
// the platform's.
void set_bridge_factory(BridgeFactory factory);

// The platform's bridge: on Linux a bridge that is never Apple Silicon.
std::expected<std::unique_ptr<AneBridge>, std::string> create_platform_bridge();

}  // namespace murmex::ane
