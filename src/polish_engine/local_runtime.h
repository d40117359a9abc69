#pragma once
// The local polish server (llama-server or another OpenAI-compatible
// program): its configuration from the settings or the environment, finding
// and starting it as our child for one model, waiting until it answers,
// reusing it, restarting it for another model or configuration, and stopping
// it on request or when idle. A server someone else runs at the address is
// used but never started or stopped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "polish_engine/platform/child_process.h"
#include "state/settings.h"

namespace murmex {

struct LocalPolishRuntimeConfig {
  std::string provider_type = "llama-server";
  std::string base_url = std::string(kDefaultLocalPolishBaseUrl);
  std::optional<std::string> api_key;
  std::optional<std::string> server_command;
  std::optional<std::vector<std::string>> server_args;
  std::chrono::seconds ready_timeout{20};

  // MURMEX_LOCAL_POLISH_* variables; never fails.
  static LocalPolishRuntimeConfig from_env();
  // Errors: "Local polish base URL is required", "Invalid local polish base
  // URL (URL): ...", "Invalid local polish server args JSON: ...".
  static std::expected<LocalPolishRuntimeConfig, std::string> from_settings(const LocalPolishRuntimeSettings& s);
  bool operator==(const LocalPolishRuntimeConfig&) const = default;
};

// The process-wide configuration the local client reads for every request.
LocalPolishRuntimeConfig current_config();
void set_current_config(const LocalPolishRuntimeConfig& config);

struct ServerEndpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const ServerEndpoint&) const = default;
};

// Small helpers, public for their tests.
std::optional<std::string> env_string(const char* name);
std::optional<std::string> none_if_empty(std::string_view text);
// Blank: absent; else a JSON array of strings (an empty array is a valid list).
std::expected<std::optional<std::vector<std::string>>, std::string> parse_server_args_json(std::string_view text);
std::vector<std::filesystem::path> dedupe_paths(std::span<const std::filesystem::path> paths);
std::expected<ServerEndpoint, std::string> socket_endpoint_from_base_url(const std::string& url);
// "{model_path}", "{model_id}", "{model_alias}", "{host}", "{port}" and "{base_url}", nothing else.
std::vector<std::string> expand_server_args(const LocalPolishRuntimeConfig& config, const std::string& model_path,
                                            const std::string& model_id, const ServerEndpoint& endpoint);
// The first regular file "llama-server" under the roots (bin/ first, then the
// root itself), else on `path_env`; nothing when none.
std::optional<std::string> find_llama_server_command(std::span<const std::filesystem::path> roots,
                                                     std::string_view path_env);
// Roots beside the running program.
std::vector<std::filesystem::path> bundled_search_roots();

// GET of the models address within `limit`, on a thread of its own.
std::expected<void, std::string> check_runtime_health(const LocalPolishRuntimeConfig& config,
                                                      std::chrono::milliseconds limit);
bool runtime_is_ready(const LocalPolishRuntimeConfig& config);

// Where the local polish server would come from, found without starting it:
// the configured command or an installed llama-server, and whether a server
// already answers at the base URL.
struct LocalServerLookup {
  std::string command;  // empty: none found
  bool answering = false;
};
LocalServerLookup find_local_polish_server(const LocalPolishRuntimeConfig& config);
// Why `path` cannot be the server command: "not_absolute", "missing",
// "not_a_file" or "not_executable"; empty when it names an executable file.
std::string server_command_problem(std::string_view path);

class LocalPolishRuntimeManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LocalPolishRuntimeManager(Clock clock = {});
  ~LocalPolishRuntimeManager();
  LocalPolishRuntimeManager(const LocalPolishRuntimeManager&) = delete;
  LocalPolishRuntimeManager& operator=(const LocalPolishRuntimeManager&) = delete;

  std::expected<void, std::string> configure_from_settings(const LocalPolishRuntimeSettings& settings);
  std::expected<void, std::string> configure(LocalPolishRuntimeConfig config);
  LocalPolishRuntimeConfig config() const;

  // Blocking: up to the ready timeout and a little more.
  std::expected<void, std::string> ensure_ready(const std::string& model_id, const std::string& model_file);
  bool is_ready() const;
  // Starts and changes nothing.
  std::expected<void, std::string> check_config(const LocalPolishRuntimeConfig& config,
                                                std::chrono::milliseconds limit) const;
  void stop();
  bool stop_if_idle(std::chrono::steady_clock::duration idle);

  // For tests: the managed child's process id.
  std::optional<pid_t> child_pid() const;
  std::optional<std::string> loaded_model() const;

 private:
  struct State {
    std::optional<std::string> loaded_model;
    std::optional<platform::ChildProcess> child;
    std::optional<std::chrono::steady_clock::time_point> last_used;
  };
  void prune_exited_child(State& s);
  void stop_child(State& s);
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  Clock clock_;
  mutable std::mutex state_mutex_;
  State state_;
  mutable std::shared_mutex config_mutex_;
  LocalPolishRuntimeConfig config_;
};

}  // namespace murmex
