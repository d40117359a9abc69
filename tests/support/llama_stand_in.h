#pragma once
// Drives tests/support/programs/llama_stand_in.cpp: a scripted stand-in for
// llama-server that tests start as the configured server command (or
// directly), and fake model files that count as downloaded.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "polish_engine/platform/child_process.h"

namespace murmex::test {

std::string stand_in_path();
// A loopback port nothing listens on, reserved for this process: no other
// program binds it, except the stand-in (which joins it with SO_REUSEPORT).
uint16_t free_port();

// The script file the stand-in reads for every request; set as
// LLAMA_STAND_IN_SCRIPT for the life of the object (children inherit it).
class StandInScript {
 public:
  explicit StandInScript(const std::filesystem::path& dir);
  ~StandInScript();
  void set(nlohmann::json script);  // "launch_log" and "record" are kept
  const std::filesystem::path& launch_log() const { return launch_log_; }
  // One entry per start: {"pid", "argv"}.
  std::vector<nlohmann::json> launches() const;
  // One entry per chat request: {"headers", "body"}.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path file_, launch_log_, record_;
};

// The stand-in started directly on `port` and answering.
class StandInServer {
 public:
  StandInServer(uint16_t port, const std::string& alias = "qwen3.5-0.8b");
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  pid_t pid() const { return child_->pid(); }

 private:
  uint16_t port_;
  std::optional<platform::ChildProcess> child_;
};

// A sparse file of `bytes` with a matching completion marker.
void install_model_file(const std::filesystem::path& path, uint64_t bytes);

// Whether a process with that id still runs (zombies count as gone).
bool process_alive(pid_t pid);

}  // namespace murmex::test
