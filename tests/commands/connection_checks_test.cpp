/*
 * Exercises the connection checks for cloud speech, cloud polish and the local polish runtime,
 * from classifying an error text up to whole checks against loopback servers. The first two suites
 * call plain functions and need neither a server nor a state. The ChecksTest cases write a
 * provider into the settings of a fresh AppState, start the check coroutine through run(), then
 * compare the kind and message of the result and, for HTTP, the raw request the peer recorded.
 * Speech checks get their client from a factory the test installs, so they open no socket.
 * Settings have to be written, and their lock given up, before a check starts.
 */
#include "commands/settings/connection_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "state/app_state.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex::checks {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// One answer for every path; records the raw requests.
class HttpPeer {
 public:
  HttpPeer(int status, std::string reason, std::string body) {
    // The handler is called long after the constructor has returned, so it captures the three
    // arguments by copy; references would dangle.
    server_.otherwise([status, reason, body](const test::HttpRequest&, test::Conn& c) { c.respond(status, reason, body); });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (auto& r : server_.requests()) out.push_back(r.raw);
    return out;
  }

 private:
  test::HttpServer server_;
};

std::string closed_url(const std::string& path) { return test::refused_url(path); }

// A loopback port whose number holds `digits` on which connections are
// refused: bound, never listening, held until the process exits.
uint16_t refused_port_holding(std::string_view digits) {
  // Walks upwards and takes the first port that matches and can be bound. For "401" the first
  // candidate is 1401, then 2401 and so on; ports already in use fail the bind and are passed
  // over. A result of 0 means no port was left, which the caller must check.
  for (uint32_t port = 1024; port <= 65535; ++port) {
    if (std::to_string(port).find(digits) == std::string::npos) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Returning without closing the descriptor is what holds the port: no other process can start
    // listening on it, and since listen() is not called here either, a connect is refused.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return static_cast<uint16_t>(port);
    ::close(fd);
  }
  return 0;
}

CloudSttConfig stt_config(std::string provider, std::string api_key = "") {
  CloudSttConfig c;
  c.provider_type = std::move(provider);
  c.api_key = std::move(api_key);
  return c;
}

CloudProviderConfig polish_config(std::string provider, std::string api_key, std::string base_url, std::string model) {
  CloudProviderConfig c;
  c.provider_type = std::move(provider);
  c.api_key = std::move(api_key);
  c.base_url = std::move(base_url);
  c.model = std::move(model);
  return c;
}

// Bridges a check coroutine to the blocking test thread. The coroutine runs on the shared runtime,
// so the settings lock must not be held by the caller while it waits here.
template <typename T>
T run(asio::awaitable<T> task) {
  // With use_future the return value ends up in the future, and an exception thrown by the
  // coroutine is rethrown by get() in the test.
  auto f = asio::co_spawn(rt::io(), std::move(task), asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

class ChecksTest : public ::testing::Test {
 protected:
  // The cached paths are dropped first so that the state created next resolves its files under the
  // scoped home, which the members below have already put in place.
  void SetUp() override {
    AppPaths::reset_for_tests();
    state_ = AppState::create();
  }
  void TearDown() override {
    // The factory installed by the speech test refers to locals of that test's body, which are
    // gone by now, so it must not stay installed for the next test.
    set_stt_client_factory(nullptr);
    AppPaths::reset_for_tests();
  }
  test::TempDir dir_;
  // Declared after dir_ because it needs that path, and therefore undone before the directory is
  // removed.
  test::ScopedHome home_{dir_.path()};
  std::shared_ptr<AppState> state_;
};

TEST(ClassifierTest, FirstMatchingRuleDecides) {
  // Several texts fit more than one rule and so pin the order. "HTTP 401: unknown model" must be
  // auth_failed although it names a model, "the model does not exist (connection closed)" must be
  // model_failed although it names a connection, and "Connection timed out" must be timeout rather
  // than network_failed.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP 401: unknown model", "auth_failed"},
      {"connection refused", "network_failed"},
      {"Connection timed out", "timeout"},
      {"the model does not exist (connection closed)", "model_failed"},
      {"UNAUTHORIZED", "auth_failed"},
      {"Invalid URL given", "invalid_url"},
      {"Unsupported streaming STT provider: x", "unsupported_provider"},
      {"DNS failure", "network_failed"},
      {"something odd", "provider_error"},
      // A status counts where it stands as one, not inside a port, an address or a number.
      {"Failed to connect to 127.0.0.1 port 8401 after 0 ms: Couldn't connect to server", "network_failed"},
      {"Failed to connect to localhost port 403 after 0 ms: Connection refused", "network_failed"},
      {"connect to http://127.0.0.1:40312/v1 failed: connection refused", "network_failed"},
      {"connect to [fe80::401]:80 failed: connection refused", "network_failed"},
      {"upload of 14013 bytes failed: connection reset", "network_failed"},
      {"request 401.7 failed: connection reset", "network_failed"},
      {"HTTP 403", "auth_failed"},
      {"API error (403 Forbidden)", "auth_failed"},
      {R"({"error":{"code":401}})", "auth_failed"},
      {"status: 401, connection closed", "auth_failed"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_cloud_check_error(text), kind) << text;
  EXPECT_EQ(cloud_check_user_message("auth_failed"), "Authentication failed. Check credentials and provider permissions.");
  // This is the text the lookup gives for "disabled"; a polish check that finds the feature
  // switched off answers "Cloud Polish is disabled." instead, as
  // PolishFailuresAreClassifiedResults shows.
  EXPECT_EQ(cloud_check_user_message("disabled"), "The provider rejected the connection check.");
}

TEST(ValidationTest, RequiredFieldsUrlsAndProviders) {
  using P = std::optional<std::pair<std::string, std::string>>;
  auto missing = [](const char* label) { return P({std::string("Missing required field: ") + label, "missing_required"}); };
  CloudSttConfig volc = stt_config("volcengine-streaming");
  EXPECT_EQ(validate_cloud_stt_config_for_check(volc), missing("App ID"));
  // Blanks alone count as missing, just like an empty App ID.
  volc.app_id = "  ";
  EXPECT_EQ(validate_cloud_stt_config_for_check(volc), missing("App ID"));
  volc.app_id = "1";
  volc.api_key = "k";
  // A blank Base URL is accepted here because the field is optional for this provider, while a
  // filled one is checked: the next value lacks a scheme and is refused.
  volc.base_url = "  ";
  EXPECT_EQ(validate_cloud_stt_config_for_check(volc), std::nullopt);
  volc.base_url = "openspeech.example.com/api";
  EXPECT_EQ(validate_cloud_stt_config_for_check(volc), P({"Invalid Base URL format", "invalid_url"}));
  EXPECT_EQ(validate_cloud_stt_config_for_check(stt_config("whisper-cloud")),
            P({"Unsupported cloud STT provider: whisper-cloud", "unsupported_provider"}));

  // Key and model are both empty, and the answer names only the key, so the key is looked at
  // first. The next case has a key and gets as far as the model.
  EXPECT_EQ(validate_cloud_polish_config_for_check(polish_config("anthropic", "", "", "")), missing("API Key"));
  // Schema defaults are not applied by the check.
  EXPECT_EQ(validate_cloud_polish_config_for_check(polish_config("cerebras", "k", "", "")),
            missing("Model"));
  EXPECT_TRUE(validate_required_url("http://127.0.0.1:8000/v1"));
  EXPECT_FALSE(validate_required_url(" "));
}

TEST_F(ChecksTest, PolishCheckSendsOneSmallRequest) {
  HttpPeer peer(200, "OK", R"({"choices":[]})");
  {
    // The inner block ends the lock before the check starts, since the check needs the same
    // settings on the runtime.
    auto s = state_->settings.lock();
    s->cloud_polish_enabled = true;
    s->active_cloud_polish_provider = "openrouter";
    // The stored provider type is "stale" on purpose: the key the config is filed under decides
    // how the request is built, so the check still succeeds.
    s->cloud_polish_configs["openrouter"] =
        polish_config("stale", "sk-test", peer.url("/api/v1/chat/completions"), "m1");
  }
  auto r = run(check_active_cloud_polish_config(state_));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.kind, "ok");
  EXPECT_EQ(r.message, "Connection OK. Endpoint, credentials, and model are usable.");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /api/v1/chat/completions "));
  EXPECT_NE(reqs[0].find("Authorization: Bearer sk-test\r\n"), std::string::npos);
  // The blank line that ends the headers is four characters long, hence the + 4 to reach the body.
  const std::string body = reqs[0].substr(reqs[0].find("\r\n\r\n") + 4);
  // Compared as a whole string, so an added field or a changed key order fails too. The keys come
  // out in alphabetical order at each level.
  EXPECT_EQ(body,
            R"({"max_tokens":4,"messages":[{"content":"Reply with ok.","role":"user"}],"model":"m1","provider":{"order":["Cerebras"]}})");
}

TEST_F(ChecksTest, AnthropicCheckUsesItsOwnHeadersAndBody) {
  HttpPeer peer(200, "OK", "{}");
  {
    auto s = state_->settings.lock();
    s->cloud_polish_enabled = true;
    s->active_cloud_polish_provider = "anthropic";
    s->cloud_polish_configs["anthropic"] =
        polish_config("", "sk-ant", peer.url("/v1/messages"), "claude");
  }
  EXPECT_TRUE(run(check_active_cloud_polish_config(state_)).ok);
  // at(0) throws when no request arrived, which fails the test instead of reading past an empty
  // list.
  auto req = peer.requests().at(0);
  EXPECT_NE(req.find("x-api-key: sk-ant\r\n"), std::string::npos);
  EXPECT_NE(req.find("anthropic-version: 2023-06-01\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4),
            R"({"max_tokens":4,"messages":[{"content":"ok","role":"user"}],"model":"claude","system":"Return ok.","thinking":{"type":"disabled"}})");
}

TEST_F(ChecksTest, PolishFailuresAreClassifiedResults) {
  HttpPeer denied(401, "Unauthorized", R"({"error":"bad key"})");
  // Takes and releases the lock within the call, so each check below starts with the settings
  // free. The whole config is replaced each time.
  auto configure = [&](bool enabled, std::string url) {
    auto s = state_->settings.lock();
    s->cloud_polish_enabled = enabled;
    s->active_cloud_polish_provider = "openai";
    s->cloud_polish_configs["openai"] = polish_config("", "k", std::move(url), "gpt");
  };
  configure(false, denied.url("/v1/chat/completions"));
  auto r = run(check_active_cloud_polish_config(state_));
  // The duration differs from run to run, so the measured value is spliced into the expected text;
  // the rest, including the field order, is fixed.
  EXPECT_EQ(r.to_json().dump(), R"({"ok":false,"kind":"disabled","message":"Cloud Polish is disabled.","duration_ms":)" +
                                    std::to_string(r.duration_ms) + "}");
  // A disabled provider is turned away before anything is sent.
  EXPECT_TRUE(denied.requests().empty());

  // The capture has to be in place before the failing check runs, or its log entry would be
  // missed.
  log::ScopedCapture cap;
  configure(true, denied.url("/v1/chat/completions"));
  r = run(check_active_cloud_polish_config(state_));
  EXPECT_EQ(r.kind, "auth_failed");
  EXPECT_EQ(r.message, "Authentication failed. Check credentials and provider permissions.");
  const auto* failed = cap.find("cloud_polish_config_check_failed");
  ASSERT_NE(failed, nullptr);
  // The answer's body (which can echo the key) is never logged, only its length.
  for (const auto& f : failed->fields) EXPECT_EQ(f.value.find("bad key"), std::string::npos) << f.name;
  EXPECT_EQ(failed->fields.back().name, "error_len");

  // Nothing listening: the transfer's own error decides, not the model named
  // in the message nor a port whose number holds a status.
  for (std::string_view digits : {"", "401", "403"}) {
    // An empty entry takes an ordinary refused port, because an empty string would match any
    // number in the search.
    const uint16_t port = digits.empty() ? test::refused_port() : refused_port_holding(digits);
    ASSERT_NE(port, 0) << digits;
    configure(true, "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");
    r = run(check_active_cloud_polish_config(state_));
    EXPECT_EQ(r.kind, "network_failed") << port;
  }
}

TEST_F(ChecksTest, LocalCheckProbesTheServerHealth) {
  HttpPeer server(200, "OK", R"({"data":[]})");
  // The trailing slash is deliberate: the probe must ask for /v1/models, without a doubled slash.
  state_->settings.lock()->local_polish_runtime.base_url = server.url("/v1/");
  auto r = run(check_local_polish_runtime_config(state_));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "Local polish runtime is reachable.");
  EXPECT_TRUE(server.requests().at(0).starts_with("GET /v1/models "));

  state_->settings.lock()->local_polish_runtime.base_url = " ";
  r = run(check_local_polish_runtime_config(state_));
  EXPECT_EQ(r->kind, "invalid_url");
  EXPECT_EQ(r->message, "Invalid local polish runtime URL.");

  state_->settings.lock()->local_polish_runtime.base_url = closed_url("/v1");
  r = run(check_local_polish_runtime_config(state_));
  EXPECT_EQ(r->kind, "network_failed");
}

// Stands in for a real speech client with a scripted outcome: hang first, then a failure if error_
// is set, otherwise success. The close counter is shared with the test because the check owns the
// client and may destroy it before the count is read.
class FakeClient : public SttCheckClient {
 public:
  FakeClient(std::string error, bool hang, std::shared_ptr<std::atomic<int>> closes)
      : error_(std::move(error)), hang_(hang), closes_(std::move(closes)) {}
  asio::awaitable<std::expected<void, std::string>> connect() override {
    if (hang_) {
      // Waits an hour on the coroutine's own executor, far beyond the limit the test sets, so only
      // the check's timeout can end it. The wait suspends and blocks no runtime thread.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (!error_.empty()) co_return std::unexpected(error_);
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<void> close() override {
    ++*closes_;
    co_return;
  }

 private:
  std::string error_;
  bool hang_;
  std::shared_ptr<std::atomic<int>> closes_;
};

TEST_F(ChecksTest, SpeechCheckConnectsAndAlwaysCloses) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  std::string error;
  bool hang = false;
  std::string seen_language;
  // Captures by reference, so changing error or hang between checks shapes the next client. The
  // stored config has an empty provider type, yet the factory demands "elevenlabs": the check must
  // fill it in from the active provider.
  set_stt_client_factory([&](CloudSttConfig config, std::string language)
                             -> std::expected<std::unique_ptr<SttCheckClient>, std::string> {
    seen_language = language;
    if (config.provider_type != "elevenlabs") return std::unexpected("Unsupported streaming STT provider: x");
    return std::make_unique<FakeClient>(error, hang, closes);
  });
  {
    auto s = state_->settings.lock();
    s->active_cloud_stt_provider = "elevenlabs";
    s->cloud_stt_configs["elevenlabs"] = stt_config("", "k");
    s->stt_engine_language = "de";
  }
  // The provider is fully configured but the feature is still off, so this check ends without
  // creating a client and adds nothing to the close count.
  EXPECT_EQ(run(check_active_cloud_stt_config(state_)).kind, "disabled");
  state_->settings.lock()->cloud_stt_enabled = true;

  auto r = run(check_active_cloud_stt_config(state_));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Connection OK. Endpoint and credentials are usable.");
  EXPECT_EQ(seen_language, "de");

  error = "handshake refused: HTTP 403";
  r = run(check_active_cloud_stt_config(state_));
  EXPECT_EQ(r.kind, "auth_failed");

  error.clear();
  hang = true;
  // The 50 ms limit replaces the default and keeps the test short.
  r = run(check_active_cloud_stt_config(state_, std::chrono::milliseconds(50)));
  EXPECT_EQ(r.kind, "timeout");
  EXPECT_EQ(r.message, "Connection check timed out.");
  // One close each for the success, the refused handshake and the timeout; a client that never
  // finished connecting must be closed as well.
  EXPECT_EQ(closes->load(), 3);
}

}  // namespace
}  // namespace murmex::checks
