#include "polish_engine/local_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/log.h"
#include "support/bounded_wait.h"
#include "support/llama_stand_in.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

using namespace std::chrono_literals;

TEST(LocalRuntimeConfig, FromSettings) {
  LocalPolishRuntimeSettings s;
  // Both the outer spaces and the run of trailing slashes are removed, so paths can be appended to
  // the base URL without doubling a slash.
  s.base_url = "  http://127.0.0.1:9000/v1//  ";
  s.provider_type = " llama-server ";
  // A key of nothing but spaces becomes absent rather than an empty key.
  s.api_key = "  ";
  s.server_command = " /opt/llama-server ";
  s.server_args_json = " [] ";
  // Zero is raised to 1 second here, unlike the environment variable below, where zero gives the
  // 20 second default.
  s.ready_timeout_secs = 0;
  auto c = LocalPolishRuntimeConfig::from_settings(s);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->base_url, "http://127.0.0.1:9000/v1");
  EXPECT_EQ(c->provider_type, "llama-server");
  EXPECT_EQ(c->api_key, std::nullopt);
  EXPECT_EQ(c->server_command, "/opt/llama-server");
  EXPECT_EQ(c->server_args, std::vector<std::string>{});  // empty list, not absent
  EXPECT_EQ(c->ready_timeout, 1s);

  struct Bad {
    std::string base_url, args, error_prefix;
  };
  // Arguments must be a JSON array of strings: an object, an array of numbers and cut-off JSON
  // fail alike. Just the prefix is compared, because the rest of the message carries the detail of
  // the particular failure.
  for (const auto& b : {Bad{" ", "", "Local polish base URL is required"},
                        Bad{"http://[::1", "", "Invalid local polish base URL (http://[::1): "},
                        Bad{"http://127.0.0.1:1/v1", "{\"a\":1}", "Invalid local polish server args JSON: "},
                        Bad{"http://127.0.0.1:1/v1", "[1]", "Invalid local polish server args JSON: "},
                        Bad{"http://127.0.0.1:1/v1", "[", "Invalid local polish server args JSON: "}}) {
    LocalPolishRuntimeSettings bad;
    bad.base_url = b.base_url;
    bad.server_args_json = b.args;
    auto r = LocalPolishRuntimeConfig::from_settings(bad);
    ASSERT_FALSE(r) << b.base_url << " " << b.args;
    EXPECT_TRUE(r.error().starts_with(b.error_prefix)) << r.error();
  }
}

TEST(LocalRuntimeConfig, FromEnvironment) {
  ::setenv("MURMEX_LOCAL_POLISH_BASE_URL", " http://127.0.0.1:7000 ", 1);
  ::setenv("MURMEX_LOCAL_POLISH_API_KEY", " k ", 1);
  ::setenv("MURMEX_LOCAL_POLISH_SERVER_ARGS_JSON", "not json", 1);
  ::setenv("MURMEX_LOCAL_POLISH_READY_TIMEOUT_SECS", "0", 1);
  // The capture has to be open before from_env, which logs the bad argument JSON and carries on
  // with no arguments instead of failing as from_settings does.
  log::ScopedCapture cap;
  auto c = LocalPolishRuntimeConfig::from_env();
  EXPECT_EQ(c.base_url, " http://127.0.0.1:7000 ");  // unchanged, as given
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.server_args, std::nullopt);
  EXPECT_TRUE(cap.contains("local_polish_runtime_args_json_invalid"));
  EXPECT_EQ(c.ready_timeout, 20s);
  ::setenv("MURMEX_LOCAL_POLISH_READY_TIMEOUT_SECS", "7", 1);
  EXPECT_EQ(LocalPolishRuntimeConfig::from_env().ready_timeout, 7s);
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // follow. The last check then sees the built-in default URL.
  for (const char* name : {"MURMEX_LOCAL_POLISH_BASE_URL", "MURMEX_LOCAL_POLISH_API_KEY",
                           "MURMEX_LOCAL_POLISH_SERVER_ARGS_JSON", "MURMEX_LOCAL_POLISH_READY_TIMEOUT_SECS"})
    ::unsetenv(name);
  EXPECT_EQ(LocalPolishRuntimeConfig::from_env().base_url, "http://127.0.0.1:8000/v1");
}

TEST(LocalRuntimeConfig, Endpoints) {
  // Without a port the scheme decides: 80 for http, 443 for https. An IPv6 host loses its
  // brackets, and a scheme with no known port is an error unless the URL names one.
  EXPECT_EQ(socket_endpoint_from_base_url("http://127.0.0.1/v1"), (ServerEndpoint{"127.0.0.1", 80}));
  EXPECT_EQ(socket_endpoint_from_base_url("https://example.org/v1"), (ServerEndpoint{"example.org", 443}));
  EXPECT_EQ(socket_endpoint_from_base_url("http://[::1]:8081"), (ServerEndpoint{"::1", 8081}));
  auto no_port = socket_endpoint_from_base_url("foo://host/v1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(), "Invalid local polish base URL without port: foo://host/v1");
}

TEST(LocalRuntimeConfig, ArgumentsExpandPlaceholdersOnce) {
  LocalPolishRuntimeConfig c;
  c.base_url = "http://127.0.0.1:8000/v1";
  const ServerEndpoint ep{"127.0.0.1", 8000};
  // The model path itself contains {host} and comes out untouched: text put in for a placeholder
  // is not expanded again.
  EXPECT_EQ(expand_server_args(c, "/m/{host}.gguf", "qwen", ep),
            (std::vector<std::string>{"--model", "/m/{host}.gguf", "--alias", "qwen", "--host", "127.0.0.1", "--port",
                                      "8000"}));
  c.provider_type = "python";
  EXPECT_EQ(expand_server_args(c, "/m", "q", ep).at(1), "llama_cpp.server");
  // Placeholders may share one argument, so {model_id}:{port} becomes q:8000. Unknown names and
  // shell syntax are passed on literally, each as a single argument.
  c.server_args = std::vector<std::string>{"{model_id}:{port}", "{base_url}", "{unknown}", "$(rm -rf /)"};
  EXPECT_EQ(expand_server_args(c, "/m", "q", ep),
            (std::vector<std::string>{"q:8000", "http://127.0.0.1:8000/v1", "{unknown}", "$(rm -rf /)"}));
  // An empty list means no arguments at all, while an absent list means the defaults seen above.
  // This is why from_settings has to keep the two apart.
  c.server_args = std::vector<std::string>{};
  EXPECT_TRUE(expand_server_args(c, "/m", "q", ep).empty());
}

TEST(LocalRuntimeConfig, CommandSearchPrefersBundleThenPath) {
  test::TempDir dir;
  auto bundle = dir / "bundle", on_path = dir / "path";
  std::filesystem::create_directories(bundle / "bin");
  std::filesystem::create_directories(on_path);
  std::vector<std::filesystem::path> roots = {dir / "missing", bundle};
  // The double colon leaves an empty entry between a directory that does not exist and the real
  // one. The search has to get past both, as it does past the missing root.
  const std::string path_env = (dir / "nothing").string() + "::" + on_path.string();
  EXPECT_EQ(find_llama_server_command(roots, path_env), std::nullopt);
  // From here each new file outranks the ones before it, so the earlier files can stay: PATH
  // first, then the bundle's root, then its bin directory.
  test::write_file(on_path / "llama-server", "");
  EXPECT_EQ(find_llama_server_command(roots, path_env), (on_path / "llama-server").string());
  test::write_file(bundle / "llama-server", "");
  EXPECT_EQ(find_llama_server_command(roots, path_env), (bundle / "llama-server").string());
  test::write_file(bundle / "bin" / "llama-server", "");
  EXPECT_EQ(find_llama_server_command(roots, path_env), (bundle / "bin" / "llama-server").string());
}

class RuntimeTest : public ::testing::Test {
 protected:
  // The model files are just 16 bytes long, far below the catalogue's floors. That is enough
  // because the runtime, unlike the manager above it, starts a server without checking the size.
  RuntimeTest() : home_(dir_.path()), script_(dir_.path()), port_(test::free_port()) {
    // The server refuses to start without its model file.
    for (const char* f : {"f.gguf", "Qwen3.5-0.8B-Q5_K_M.gguf", "LFM2-2.6B-Q4_K_M.gguf"})
      test::install_model_file(AppPaths::models_dir() / f, 16);
  }

  // A null argument leaves server_args_json untouched, so the default arguments are used. An empty
  // array would be written as [] and mean no arguments.
  LocalPolishRuntimeSettings settings(nlohmann::json extra_args = nullptr) {
    LocalPolishRuntimeSettings s;
    s.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    s.server_command = test::stand_in_path();
    if (!extra_args.is_null()) s.server_args_json = extra_args.dump();
    s.ready_timeout_secs = 5;
    return s;
  }

  std::unique_ptr<LocalPolishRuntimeManager> manager(LocalPolishRuntimeSettings s) {
    // The manager reads its time from now_, so idle time passes only when a test moves it. The
    // lambda holds this, so the manager must not outlive the fixture.
    auto m = std::make_unique<LocalPolishRuntimeManager>([this] { return now_; });
    auto r = m->configure_from_settings(s);
    EXPECT_TRUE(r) << r.error();
    return m;
  }

  test::TempDir dir_;
  test::ScopedHome home_;
  test::StandInScript script_;
  uint16_t port_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(RuntimeTest, StartsWaitsReusesSwitchesAndStops) {
  // The delay makes the first health checks fail, so ensure_ready has to wait and retry before it
  // can succeed.
  script_.set({{"ready_delay_ms", 600}});
  auto m = manager(settings());
  log::ScopedCapture cap;
  auto r = m->ensure_ready("qwen3.5-0.8b", "Qwen3.5-0.8B-Q5_K_M.gguf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(cap.contains("local_polish_runtime_ready-started"));
  auto launches = script_.launches();
  ASSERT_EQ(launches.size(), 1u);
  const std::string model_path = (AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf").string();
  EXPECT_EQ(launches[0]["argv"], nlohmann::json({"--model", model_path, "--alias", "qwen3.5-0.8b", "--host",
                                                 "127.0.0.1", "--port", std::to_string(port_)}));
  const pid_t first = *m->child_pid();
  // The pid the manager holds is that of the server itself, with no shell in between, so killing
  // it reaches the server.
  EXPECT_EQ(launches[0]["pid"], first);
  EXPECT_TRUE(m->is_ready());

  // The same model: reused, nothing started.
  ASSERT_TRUE(m->ensure_ready("qwen3.5-0.8b", "Qwen3.5-0.8B-Q5_K_M.gguf"));
  EXPECT_TRUE(cap.contains("local_polish_runtime_ready-existing"));
  EXPECT_EQ(script_.launches().size(), 1u);

  // Another model: the first server is killed, a new one started for it.
  ASSERT_TRUE(m->ensure_ready("lfm2-2.6b", "LFM2-2.6B-Q4_K_M.gguf"));
  EXPECT_FALSE(test::process_alive(first));
  ASSERT_EQ(script_.launches().size(), 2u);
  EXPECT_EQ(script_.launches()[1]["argv"][3], "lfm2-2.6b");
  EXPECT_EQ(m->loaded_model(), "lfm2-2.6b");

  const pid_t second = *m->child_pid();
  m->stop();
  EXPECT_FALSE(test::process_alive(second));
  EXPECT_FALSE(m->child_pid());
  EXPECT_FALSE(m->is_ready());
}

TEST_F(RuntimeTest, IdleStopComparesAtLeast) {
  auto m = manager(settings());
  ASSERT_TRUE(m->ensure_ready("qwen3.5-0.8b", "f.gguf"));
  // A limit of zero switches the idle stop off; otherwise an idle time of 0 would already satisfy
  // it.
  EXPECT_FALSE(m->stop_if_idle(0s));
  now_ += 59s;
  EXPECT_FALSE(m->stop_if_idle(60s));
  // The idle time is now exactly 60 seconds, which is enough. At 59 it was not.
  now_ += 1s;
  const pid_t pid = *m->child_pid();
  EXPECT_TRUE(m->stop_if_idle(60s));
  EXPECT_FALSE(test::process_alive(pid));
  // The clock is still past the limit, but there is no child left to stop, so the answer is false.
  EXPECT_FALSE(m->stop_if_idle(60s));
}

TEST_F(RuntimeTest, ServerThatExitsIsForgottenAndRestarted) {
  script_.set({{"exit_after_ms", 300}});
  auto m = manager(settings());
  ASSERT_TRUE(m->ensure_ready("qwen3.5-0.8b", "f.gguf"));
  const pid_t first = *m->child_pid();
  // Without this wait the next ensure_ready could still find the old server answering and reuse
  // it.
  ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(first); })) << "the server did not exit";
  // The script is cleared so that the replacement does not exit after 300 ms as well.
  script_.set({});
  log::ScopedCapture cap;
  ASSERT_TRUE(m->ensure_ready("qwen3.5-0.8b", "f.gguf"));
  EXPECT_TRUE(cap.contains("local_polish_runtime_child_exited"));
  EXPECT_NE(*m->child_pid(), first);
  EXPECT_EQ(script_.launches().size(), 2u);
}

TEST_F(RuntimeTest, LateServerTimesOutThenIsFoundReady) {
  // The server needs 2.5 seconds and the limit is 1, so the first call has to time out. The child
  // is left running, and its last health check, a 503, goes into the error.
  script_.set({{"ready_delay_ms", 2500}});
  auto s = settings();
  s.ready_timeout_secs = 1;
  auto m = manager(s);
  auto r = m->ensure_ready("qwen3.5-0.8b", "f.gguf");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Local polish server did not become ready at " + s.base_url +
                                    ": timed out after 1s; last error: local polish health check failed at "))
      << r.error();
  EXPECT_NE(r.error().find("HTTP 503 Service Unavailable"), std::string::npos) << r.error();
  // Still ours and still starting: once it answers, the next call uses it and
  // starts nothing.
  ASSERT_TRUE(m->child_pid());
  // This deadline uses the real clock, because now_ stands still and would let the loop run
  // forever.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!m->is_ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(m->is_ready()) << "the late server never became ready";
  log::ScopedCapture cap;
  ASSERT_TRUE(m->ensure_ready("qwen3.5-0.8b", "f.gguf"));
  auto* existing = cap.find("local_polish_runtime_ready-existing");
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(script_.launches().size(), 1u);
}

TEST_F(RuntimeTest, ExternalServerIsUsedButNeverStopped) {
  test::StandInServer external(port_);
  auto s = settings();
  // With no command and this provider there is nothing to launch, as StartFailures shows.
  // Readiness can come only from the server already on the port.
  s.server_command = "";
  s.provider_type = "other";
  auto m = manager(s);
  ASSERT_TRUE(m->ensure_ready("qwen3.5-0.8b", "f.gguf"));
  EXPECT_FALSE(m->child_pid());
  m->stop();
  EXPECT_FALSE(m->stop_if_idle(1ns));
  auto changed = s;
  // A changed key makes the manager stop a child of its own, as the last test shows. The external
  // server has to survive the same change.
  changed.api_key = "new";
  ASSERT_TRUE(m->configure_from_settings(changed));
  EXPECT_TRUE(test::process_alive(external.pid()));
  EXPECT_TRUE(m->is_ready());
}

TEST_F(RuntimeTest, StartFailures) {
  auto s = settings();
  s.server_command = "";
  s.provider_type = "other";
  auto m = manager(s);
  auto r = m->ensure_ready("qwen3.5-0.8b", "f.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Local polish server unavailable at " + s.base_url +
                           ". Start an OpenAI-compatible local server or configure a local polish runtime command.");

  // The temporary directory holds no such file, so the launch fails with the system's error 2. The
  // failed attempt must not leave a pid behind.
  s.server_command = (dir_ / "no-such-server").string();
  ASSERT_TRUE(m->configure_from_settings(s));
  r = m->ensure_ready("qwen3.5-0.8b", "f.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to start local polish server (" + s.server_command + "): No such file or directory (os error 2)");
  EXPECT_FALSE(m->child_pid());
}

TEST_F(RuntimeTest, ConfigurationChangeRestartsOnlyWhenDifferent) {
  auto s = settings();
  auto m = manager(s);
  ASSERT_TRUE(m->ensure_ready("qwen3.5-0.8b", "f.gguf"));
  const pid_t pid = *m->child_pid();
  {
    // The inner block ends this capture before the next one opens, so the two checks for the same
    // log line stay separate.
    log::ScopedCapture cap;
    ASSERT_TRUE(m->configure_from_settings(s));
    EXPECT_FALSE(cap.contains("local_polish_runtime_configured"));
    EXPECT_EQ(m->child_pid(), pid);
  }
  // One differing field is enough: the running child is killed during the configure call itself,
  // not at the next ensure_ready.
  s.api_key = "secret";
  log::ScopedCapture cap;
  ASSERT_TRUE(m->configure_from_settings(s));
  EXPECT_TRUE(cap.contains("local_polish_runtime_configured"));
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_EQ(current_config().api_key, "secret");
  // A rejected record keeps the configuration in force.
  s.base_url = " ";
  EXPECT_FALSE(m->configure_from_settings(s));
  EXPECT_EQ(m->config().api_key, "secret");
}

}  // namespace
}  // namespace murmex
