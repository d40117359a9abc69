/*
 * Hands out speech bridges through a process-wide factory that can be replaced at run time. A
 * create request runs the installed factory, or falls back to the platform bridge when none is
 * set. Creating that fallback succeeds, so callers learn only from is_apple_silicon, or from the
 * error of a recognition call, that speech is unavailable.
 */
#include "stt_engine/ane/bridge.h"

#include <mutex>

namespace murmex::ane {

namespace {
std::mutex g_factory_mutex;
BridgeFactory g_factory;

// Linux has no Neural Engine: the bridge exists, answers that this is not
// Apple Silicon, and refuses every recognition call.
class UnavailableBridge final : public AneBridge {
 public:
  bool is_apple_silicon() override { return false; }
  std::expected<void, std::string> init_batch() override { return unavailable(); }
  std::expected<std::string, std::string> transcribe(std::span<const float>) override { return unavailable(); }
  std::expected<void, std::string> init_streaming() override { return unavailable(); }
  std::expected<void, std::string> start_session() override { return unavailable(); }
  std::expected<void, std::string> feed(std::span<const float>) override { return unavailable(); }
  std::expected<std::string, std::string> finish_session() override { return unavailable(); }

 private:
  static std::unexpected<std::string> unavailable() {
    return std::unexpected(std::string("the on-device speech package is not available on this platform"));
  }
};
}  // namespace

std::expected<std::unique_ptr<AneBridge>, std::string> create_platform_bridge() {
  return std::make_unique<UnavailableBridge>();
}

std::expected<std::unique_ptr<AneBridge>, std::string> create_bridge() {
  BridgeFactory factory;
  {
    // Copied under the lock but run after its release, so a slow factory holds up no other caller
    // and one that itself calls set_bridge_factory does not deadlock.
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  return factory ? factory() : create_platform_bridge();
}

void set_bridge_factory(BridgeFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

}  // namespace murmex::ane
