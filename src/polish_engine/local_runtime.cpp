/*
 * Holds the local server's configuration, finds and starts the server process, and tells whether
 * it answers. Configurations come from the environment or from settings; a process-wide copy of
 * the current one is what the polish client reads, and the manager keeps its own. ensure_ready is
 * the main path: it drops a dead or wrong-model child, probes the address, starts a server if none
 * answers, then polls until one does. config_mutex_ guards the manager's configuration,
 * state_mutex_ the child and its model and last use, and g_current_mutex the shared copy.
 */
#include "polish_engine/local_runtime.h"

#include <curl/curl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/log.h"
#include "utils/json_input.h"
#include "polish_engine/http.h"
#include "polish_engine/local_http.h"
#include "utils/paths.h"
#include "utils/unicode.h"

namespace murmex {

namespace {

// A failed poll round takes at most about 750 ms: this limit plus the kReadyPoll pause.
constexpr auto kProbeLimit = std::chrono::milliseconds(500);
constexpr auto kReadyPoll = std::chrono::milliseconds(250);
constexpr std::chrono::seconds kDefaultReadyTimeout{20};

std::shared_mutex g_current_mutex;

// Returns a bare reference, so g_current_mutex must be held while it is used. The environment is
// read once, at the first call, even if that call is about to overwrite the value.
LocalPolishRuntimeConfig& current_storage() {
  static LocalPolishRuntimeConfig config = LocalPolishRuntimeConfig::from_env();
  return config;
}

// Nothing means the URL parses. The flag lets schemes through that curl itself cannot transfer, so
// this judges the form of the URL only.
std::optional<std::string> url_parse_error(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return "out of memory";
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

std::string unavailable_text(const LocalPolishRuntimeConfig& c) {
  if (c.provider_type == "llama-server")
    return "Local polish server unavailable at " + c.base_url +
           ". Start an OpenAI-compatible local server, bundle or install llama-server, or configure a local polish "
           "runtime command.";
  return "Local polish server unavailable at " + c.base_url +
         ". Start an OpenAI-compatible local server or configure a local polish runtime command.";
}

// Follows symbolic links. Errors such as a missing file or a forbidden directory count as false
// and do not throw.
bool regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// ---- Configuration -----------------------------------------------------------------

std::optional<std::string> env_string(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view raw(v);
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (!unicode::is_valid_utf8(raw)) return std::nullopt;
  return none_if_empty(raw);
}

std::optional<std::string> none_if_empty(std::string_view text) {
  std::string t = unicode::trim(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Has three outcomes: an error, no list for blank text, which makes expand_server_args use its
// built-in arguments, and a list. "[]" is a real, empty list and starts the server without
// arguments.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_server_args_json(std::string_view text) {
  std::string t = unicode::trim(text);
  if (t.empty()) return std::optional<std::vector<std::string>>{};
  auto fail = [](std::string why) { return std::unexpected("Invalid local polish server args JSON: " + why); };
  auto read = json_input::parse(t);
  if (!read) return fail(read.error());
  const nlohmann::json& parsed = *read;
  if (!parsed.is_array()) return fail("expected a JSON array of strings");
  std::vector<std::string> args;
  for (const auto& a : parsed) {
    // One entry of another type rejects the whole list, so ["--port", 8080] fails while ["--port",
    // "8080"] passes.
    if (!a.is_string()) return fail("expected a JSON array of strings");
    args.push_back(a.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(args));
}

// Cannot fail: an unusable value falls back to its default. from_settings, by contrast, returns an
// error for a bad URL or bad arguments.
LocalPolishRuntimeConfig LocalPolishRuntimeConfig::from_env() {
  LocalPolishRuntimeConfig c;
  c.provider_type = "llama-server";
  c.base_url = local_base_url();
  c.api_key = local_api_key();
  c.server_command = env_string("MURMEX_LOCAL_POLISH_SERVER_COMMAND");
  if (auto text = env_string("MURMEX_LOCAL_POLISH_SERVER_ARGS_JSON")) {
    if (auto args = parse_server_args_json(*text)) {
      c.server_args = std::move(*args);
    } else {
      log::warn("local_polish_runtime_args_json_invalid",
                {{"env", "MURMEX_LOCAL_POLISH_SERVER_ARGS_JSON"}, {"error", args.error()}});
    }
  }
  c.ready_timeout = kDefaultReadyTimeout;
  if (auto text = env_string("MURMEX_LOCAL_POLISH_READY_TIMEOUT_SECS")) {
    uint64_t secs = 0;
    // The whole text must be a number above zero. "20s", "0" and "-5" keep the default of 20 s,
    // and 100000 is cut to 86400.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
    // Beyond a day is no useful wait; it would also overflow the clock.
    if (ec == std::errc() && end == text->data() + text->size() && secs > 0)
      c.ready_timeout = std::chrono::seconds(std::min<uint64_t>(secs, 86400));
  }
  return c;
}

std::expected<LocalPolishRuntimeConfig, std::string> LocalPolishRuntimeConfig::from_settings(
    const LocalPolishRuntimeSettings& s) {
  std::string base = unicode::trim(s.base_url);
  if (base.empty()) return std::unexpected(std::string("Local polish base URL is required"));
  if (auto why = url_parse_error(base)) return std::unexpected("Invalid local polish base URL (" + base + "): " + *why);
  auto args = parse_server_args_json(s.server_args_json);
  if (!args) return std::unexpected(args.error());
  LocalPolishRuntimeConfig c;
  c.server_args = std::move(*args);
  // Unlike the environment variable, 0 is not replaced by the default here but raised to 1 s.
  c.ready_timeout = std::chrono::seconds(std::clamp<uint64_t>(s.ready_timeout_secs, 1, 86400));
  c.provider_type = unicode::trim(s.provider_type);
  while (base.ends_with('/')) base.pop_back();
  // Trailing slashes are gone by now, so two settings that differ only in them compare equal in
  // configure and do not restart the server.
  c.base_url = std::move(base);
  c.api_key = none_if_empty(s.api_key);
  c.server_command = none_if_empty(s.server_command);
  return c;
}

// Returns a copy, so the caller can use it without the lock and is not affected by a later change.
LocalPolishRuntimeConfig current_config() {
  std::shared_lock lock(g_current_mutex);
  return current_storage();
}

void set_current_config(const LocalPolishRuntimeConfig& config) {
  std::unique_lock lock(g_current_mutex);
  current_storage() = config;
}

// ---- Helpers ---------------------------------------------------------------------------

std::vector<std::filesystem::path> dedupe_paths(std::span<const std::filesystem::path> paths) {
  // The first occurrence stays and the order is kept, because the order is the search priority.
  // Paths are compared as text: two names for one directory both remain.
  std::vector<std::filesystem::path> out;
  for (const auto& p : paths)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

std::expected<ServerEndpoint, std::string> socket_endpoint_from_base_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return std::unexpected("Invalid local polish base URL (" + url + "): " + std::string(curl_url_strerror(rc)));
  char* host = nullptr;
  // curl hands out a string that has to be released with curl_free on every way out, including the
  // failing ones.
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    curl_free(host);
    return std::unexpected("Invalid local polish base URL without host: " + url);
  }
  std::string host_text(host);
  curl_free(host);
  // A bracketed IPv6 address is passed to the server without brackets.
  if (host_text.size() > 2 && host_text.front() == '[' && host_text.back() == ']')
    host_text = host_text.substr(1, host_text.size() - 2);
  char* port = nullptr;
  // The flag fills in the scheme's own port when the URL has none: 80 for http, 443 for https. A
  // scheme without a known port ends in the error below.
  if (curl_url_get(h.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) {
    curl_free(port);
    return std::unexpected("Invalid local polish base URL without port: " + url);
  }
  unsigned value = 0;
  std::string_view p(port);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  curl_free(port);
  if (ec != std::errc() || end != p.data() + p.size() || value > 65535)
    return std::unexpected("Invalid local polish base URL without port: " + url);
  return ServerEndpoint{std::move(host_text), static_cast<uint16_t>(value)};
}

// Fills the placeholders in a copy of the argument list. Each argument stays one argument whatever
// is put in, so a model path with spaces needs no quoting.
std::vector<std::string> expand_server_args(const LocalPolishRuntimeConfig& config, const std::string& model_path,
                                            const std::string& model_id, const ServerEndpoint& endpoint) {
  std::vector<std::string> args;
  if (config.server_args) {
    args = *config.server_args;
  } else if (config.provider_type == "llama-server") {
    args = {"--model", "{model_path}", "--alias", "{model_alias}", "--host", "{host}", "--port", "{port}"};
  } else {
    // These arguments are meant for a Python interpreter, which runs the llama_cpp.server module.
    // Such a provider is not searched for, so server_command has to be set.
    args = {"-m", "llama_cpp.server", "--model", "{model_path}", "--model_alias", "{model_alias}",
            "--host", "{host}", "--port", "{port}"};
  }
  // The values are never scanned again, so a path holding "{host}" stays as it is.
  const std::pair<std::string_view, std::string> table[] = {
      {"{model_path}", model_path},   {"{model_id}", model_id},
      {"{model_alias}", model_id},    {"{host}", endpoint.host},
      {"{port}", std::to_string(endpoint.port)}, {"{base_url}", config.base_url},
  };
  // Placeholders may stand inside a longer argument: with host "box" and port 8080,
  // "{host}:{port}" becomes "box:8080". An unknown one such as "{foo}" is copied character by
  // character.
  for (auto& arg : args) {
    std::string out;
    for (size_t i = 0; i < arg.size();) {
      bool matched = false;
      if (arg[i] == '{') {
        for (const auto& [from, to] : table) {
          // Each key includes its closing brace, so none is the start of another and the order of
          // the table does not matter.
          if (std::string_view(arg).substr(i).starts_with(from)) {
            out += to;
            i += from.size();
            matched = true;
            break;
          }
        }
      }
      if (!matched) out += arg[i++];
    }
    arg = std::move(out);
  }
  return args;
}

std::vector<std::filesystem::path> bundled_search_roots() {
  std::error_code ec;
  // The link leads to the running program, wherever it was started from. If it cannot be read, the
  // list is empty and only PATH is searched.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  auto dir = exe.parent_path();
  auto parent = dir.parent_path();
  // For a program at /opt/app/bin/x these are /opt/app/bin, /opt/app/bin/resources,
  // /opt/app/Resources and /opt/app/resources.
  std::vector<std::filesystem::path> roots = {dir, dir / "resources", parent / "Resources", parent / "resources"};
  return dedupe_paths(roots);
}

std::optional<std::string> find_llama_server_command(std::span<const std::filesystem::path> roots,
                                                     std::string_view path_env) {
  // The given roots win over PATH, and within a root the "bin" directory is tried before the root
  // itself.
  for (const auto& root : dedupe_paths(roots)) {
    for (const char* sub : {"bin", ""}) {
      auto candidate = (*sub ? root / sub : root) / "llama-server";
      if (regular_file_at(candidate)) {
        log::info("local_polish_runtime_bundled_command_found", {{"command", candidate.string()}});
        return candidate.string();
      }
    }
  }
  while (!path_env.empty()) {
    auto colon = path_env.find(':');
    std::string_view dir = path_env.substr(0, colon);
    // Empty entries, as in "/a::/b", are skipped instead of being read as the current directory.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(std::string(dir)) / "llama-server";
      if (regular_file_at(candidate)) {
        log::info("local_polish_runtime_path_command_found", {{"command", candidate.string()}});
        return candidate.string();
      }
    }
    // Without a colon the entry just tried was the last one; adding 1 to npos would wrap to 0 and
    // repeat it for ever.
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---- Health ------------------------------------------------------------------------------

namespace {

// Any 2xx answer counts as healthy. The body is not looked at, so this does not tell which model
// the server has loaded.
std::expected<void, std::string> probe(const LocalPolishRuntimeConfig& config, std::chrono::milliseconds limit) {
  const std::string url = local_models_url(config.base_url);
  polish_http::Request req{url, {}, limit, nullptr};
  if (config.api_key) req.headers.push_back("Authorization: Bearer " + *config.api_key);
  auto r = polish_http::get(req);
  // The texts name the base address: the word "models" of the probed address
  // would make the settings check report a network failure as a model problem.
  if (!r) return std::unexpected("local polish health check failed at " + config.base_url + ": " + r.error().message);
  if (r->status < 200 || r->status > 299)
    return std::unexpected("local polish health check failed at " + config.base_url + ": HTTP " + r->status_text());
  return {};
}

}  // namespace

std::expected<void, std::string> check_runtime_health(const LocalPolishRuntimeConfig& config,
                                                      std::chrono::milliseconds limit) {
  // Stays in place only if the thread never stores an outcome. The references captured by the
  // thread hold because this function always waits for it.
  std::expected<void, std::string> result = std::unexpected(std::string("local polish health check panicked"));
  try {
    std::thread t([&] {
      try {
        result = probe(config, limit);
      } catch (...) {
        result = std::unexpected(std::string("local polish health check panicked"));
      }
    });
    // After join the thread's write to result is visible here, so no lock is needed.
    t.join();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("local polish health check panicked"));
  }
  return result;
}

bool runtime_is_ready(const LocalPolishRuntimeConfig& config) {
  return check_runtime_health(config, kProbeLimit).has_value();
}

// Only looks and starts nothing. The two findings are independent: a server started elsewhere can
// answer while command is empty.
LocalServerLookup find_local_polish_server(const LocalPolishRuntimeConfig& config) {
  LocalServerLookup found;
  if (config.server_command) {
    found.command = *config.server_command;
  } else if (config.provider_type == "llama-server") {
    const char* path_env = std::getenv("PATH");
    found.command = find_llama_server_command(bundled_search_roots(), path_env ? path_env : "").value_or("");
  }
  found.answering = runtime_is_ready(config);
  return found;
}

// Returns a short code for the first failed test, or an empty string when all pass. Links are
// followed, so a link to an executable file is accepted.
std::string server_command_problem(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  if (path.empty() || !p.is_absolute()) return "not_absolute";
  std::error_code ec;
  auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(status)) return "missing";
  if (!std::filesystem::is_regular_file(status)) return "not_a_file";
  if (::access(p.c_str(), X_OK) != 0) return "not_executable";
  return "";
}

// ---- Manager ------------------------------------------------------------------------------

LocalPolishRuntimeManager::LocalPolishRuntimeManager(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      config_(current_config()) {}

LocalPolishRuntimeManager::~LocalPolishRuntimeManager() {
  // The child does not outlive its manager; destruction waits until it has ended.
  std::lock_guard lock(state_mutex_);
  stop_child(state_);
}

std::expected<void, std::string> LocalPolishRuntimeManager::configure_from_settings(
    const LocalPolishRuntimeSettings& settings) {
  auto config = LocalPolishRuntimeConfig::from_settings(settings);
  if (!config) return std::unexpected(config.error());
  return configure(std::move(*config));
}

std::expected<void, std::string> LocalPolishRuntimeManager::configure(LocalPolishRuntimeConfig config) {
  // An address without a usable host and port is refused before anything changes, so the old
  // configuration and its server stay.
  if (auto endpoint = socket_endpoint_from_base_url(config.base_url); !endpoint)
    return std::unexpected(endpoint.error());
  {
    std::unique_lock lock(config_mutex_);
    // Done even when nothing differs from config_, because the shared copy can be set without this
    // manager.
    set_current_config(config);
    // An unchanged configuration leaves the running server alone, so saving the same settings
    // again costs no model reload.
    if (config == config_) return {};
    config_ = std::move(config);
  }
  // Taken only after config_mutex_ is released. Stopping waits for the process to end, and callers
  // of config are not held up meanwhile.
  std::lock_guard lock(state_mutex_);
  stop_child(state_);
  log::info("local_polish_runtime_configured");
  return {};
}

LocalPolishRuntimeConfig LocalPolishRuntimeManager::config() const {
  std::shared_lock lock(config_mutex_);
  return config_;
}

// The caller holds state_mutex_. An empty inner value from try_wait means the child is still
// running; if the status cannot be read, the child is dropped as well.
void LocalPolishRuntimeManager::prune_exited_child(State& s) {
  if (!s.child) return;
  auto r = s.child->try_wait();
  if (r && !*r) return;
  if (r)
    log::warn("local_polish_runtime_child_exited", {{"status", **r}});
  else
    log::warn("local_polish_runtime_child_status_failed", {{"error", r.error()}});
  s.child.reset();
  s.loaded_model.reset();
  s.last_used.reset();
}

void LocalPolishRuntimeManager::stop_child(State& s) {
  if (!s.child) {
    s.loaded_model.reset();
    return;
  }
  // The child is moved out first, so the state no longer names it whatever kill and wait return.
  // wait follows kill to collect the ended process, and failures of either are only logged.
  platform::ChildProcess child = std::move(*s.child);
  s.child.reset();
  if (auto r = child.kill(); !r) log::debug("local_polish_runtime_child_kill_failed", {{"error", r.error()}});
  if (auto r = child.wait(); !r) log::debug("local_polish_runtime_child_wait_failed", {{"error", r.error()}});
  s.loaded_model.reset();
  s.last_used.reset();
  log::info("local_polish_runtime_stopped");
}

// Blocks the calling thread, possibly for the whole ready timeout and slightly longer, since the
// time is checked only after a failed probe.
std::expected<void, std::string> LocalPolishRuntimeManager::ensure_ready(const std::string& model_id,
                                                                          const std::string& model_file) {
  const LocalPolishRuntimeConfig config = this->config();
  // The polish client reads the shared copy, so this makes the next request go to the same server
  // that is made ready here.
  set_current_config(config);
  auto endpoint = socket_endpoint_from_base_url(config.base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  {
    std::unique_lock lock(state_mutex_);
    prune_exited_child(state_);
    // Must come before the probe: the old child would still answer it and be taken as ready
    // although it serves another model.
    if (state_.child && state_.loaded_model != model_id) {
      log::info("local_polish_runtime_model_switch",
                {{"old_model_id", state_.loaded_model.value_or("unknown")}, {"new_model_id", model_id}});
      stop_child(state_);
    }
    // An answering server is used as it is, whether this manager started it or not; no second one
    // is started on the same address.
    if (runtime_is_ready(config)) {
      state_.last_used = now();
      log::info("local_polish_runtime_ready-existing",
                {{"model_id", model_id}, {"managed", state_.child.has_value()}, {"base_url", config.base_url}});
      return {};
    }
    // A child that runs but does not answer yet, perhaps started by another caller, is not started
    // again; this call just joins the wait below.
    if (!state_.child) {
      std::optional<std::string> command = config.server_command;
      if (!command && config.provider_type == "llama-server") {
        const char* path_env = std::getenv("PATH");
        command = find_llama_server_command(bundled_search_roots(), path_env ? path_env : "");
        if (command)
          log::info("local_polish_runtime_command_autodetected",
                    {{"command", *command}, {"provider_type", config.provider_type}});
      }
      if (!command) {
        log::warn("local_polish_runtime_unavailable-no_server_command",
                  {{"model_id", model_id}, {"provider_type", config.provider_type}, {"base_url", config.base_url}});
        return std::unexpected(unavailable_text(config));
      }
      const std::string model_path = (AppPaths::models_dir() / model_file).string();
      if (!unicode::is_valid_utf8(model_path)) return std::unexpected("Model path is not valid UTF-8: " + model_path);
      auto args = expand_server_args(config, model_path, model_id, *endpoint);
      std::string args_text;
      for (const auto& a : args) args_text += (args_text.empty() ? "" : " ") + a;
      log::info("local_polish_runtime_starting", {{"model_id", model_id},
                                                  {"command", *command},
                                                  {"args", args_text},
                                                  {"base_url", config.base_url}});
      auto child = platform::ChildProcess::spawn(*command, args);
      if (!child) {
        log::error("local_polish_runtime_spawn_failed",
                   {{"model_id", model_id}, {"command", *command}, {"error", child.error()}});
        return std::unexpected("Failed to start local polish server (" + *command + "): " + child.error());
      }
      // Stored before the wait and still under the lock, so a second caller sees the starting
      // child and does not launch another.
      state_.child.emplace(std::move(*child));
      state_.loaded_model = model_id;
      state_.last_used = now();
    }
  }
  // Wait without the lock so stop, is_ready and other callers go on meanwhile.
  const auto start = std::chrono::steady_clock::now();
  std::string last_error;
  for (;;) {
    auto probe_result = check_runtime_health(config, kProbeLimit);
    if (probe_result) break;
    last_error = probe_result.error();
    // Checked after a probe, so at least one is made. On a timeout the child stays in the state,
    // and a later call with the same model goes on waiting for it.
    if (std::chrono::steady_clock::now() - start >= config.ready_timeout) {
      std::string error = "timed out after " + std::to_string(config.ready_timeout.count()) +
                          "s; last error: " + last_error;
      log::error("local_polish_runtime_ready_failed",
                 {{"model_id", model_id}, {"base_url", config.base_url}, {"error", error}});
      return std::unexpected("Local polish server did not become ready at " + config.base_url + ": " + error);
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  log::info("local_polish_runtime_ready-started", {{"model_id", model_id}, {"base_url", config.base_url}});
  std::lock_guard lock(state_mutex_);
  // The lock was free during the wait, so another caller may have stopped the child or switched
  // models. The time is then not stamped on a child this call did not wait for.
  if (state_.loaded_model == model_id) state_.last_used = now();
  return {};
}

bool LocalPolishRuntimeManager::is_ready() const { return runtime_is_ready(config()); }

// Tries a configuration without storing it, so the current one and the running server stay
// untouched.
std::expected<void, std::string> LocalPolishRuntimeManager::check_config(const LocalPolishRuntimeConfig& config,
                                                                          std::chrono::milliseconds limit) const {
  if (auto endpoint = socket_endpoint_from_base_url(config.base_url); !endpoint)
    return std::unexpected(endpoint.error());
  return check_runtime_health(config, limit);
}

void LocalPolishRuntimeManager::stop() {
  std::lock_guard lock(state_mutex_);
  stop_child(state_);
}

bool LocalPolishRuntimeManager::stop_if_idle(std::chrono::steady_clock::duration idle) {
  // Zero or less switches idle stopping off.
  if (idle <= std::chrono::steady_clock::duration::zero()) return false;
  std::lock_guard lock(state_mutex_);
  // A child that has already exited is cleared here and gives false, because true means this call
  // stopped a running one.
  prune_exited_child(state_);
  if (!state_.child || !state_.last_used) return false;
  // ensure_ready sets last_used, so idle time counts from there. With a limit of 300 s a child
  // last used 299 s ago stays, and at 300 s it is stopped.
  if (now() - *state_.last_used < idle) return false;
  stop_child(state_);
  return true;
}

std::optional<pid_t> LocalPolishRuntimeManager::child_pid() const {
  std::lock_guard lock(state_mutex_);
  // Does not check whether the process still runs: an exited child keeps its pid here until
  // prune_exited_child clears it.
  if (!state_.child) return std::nullopt;
  return state_.child->pid();
}

std::optional<std::string> LocalPolishRuntimeManager::loaded_model() const {
  std::lock_guard lock(state_mutex_);
  return state_.loaded_model;
}

}  // namespace murmex
