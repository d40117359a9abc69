// The three cloud recognizers against the local peer: whole dictations over
// TLS, and the peer's faults, each ending in time with the provider's error.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "app/headless_setup.h"
#include "commands/settings/connection_checks.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "stt/stt_test_util.h"
#include "stt_engine/cloud/mod.h"
#include "stt_engine/cloud/ws_client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/ws_peer.h"
#include "utils/paths.h"

// Scripts name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace murmex::cloud {
namespace {

using test::PeerProtocol;
using test::PeerScript;
using test::WsPeer;
using Clock = std::chrono::steady_clock;

// The id serves as the configured provider type and, without its hyphens, as the test name suffix;
// the path is appended to the peer's address.
struct Provider {
  const char* id;
  PeerProtocol protocol;
  const char* path;
};
const Provider kProviders[] = {
    {"volcengine-streaming", PeerProtocol::Volcengine, "/api/v3/sauc/bigmodel_nostream"},
    {"aliyun-stream", PeerProtocol::Aliyun, "/api-ws/v1/realtime"},
    {"elevenlabs", PeerProtocol::ElevenLabs, "/v1/speech-to-text/realtime"},
};

// The model is left unset, so the Aliyun test sees the default model in its request target.
CloudSttConfig config_for(const Provider& p, const std::string& base_url) {
  CloudSttConfig c;
  c.enabled = true;
  c.provider_type = p.id;
  c.app_id = "app-1";
  c.api_key = "secret-key";
  c.base_url = base_url;
  return c;
}

struct Dictation {
  // Starting as an error means a dictation that ends without setting a result cannot pass for a
  // success.
  std::expected<std::string, std::string> result = std::unexpected(std::string("not run"));
  std::vector<PartialResult> partials;
  bool send_failed = false;
};

// One dictation through the consumer, as the session task drives it.
asio::awaitable<Dictation> dictate(CloudSttConfig config, int chunks, SttContext context) {
  Dictation d;
  // The callback owns the mutex and the list through shared pointers, so a result that arrives
  // after this coroutine has ended still finds both alive.
  auto mutex = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<PartialResult>>();
  auto cb = std::make_shared<std::function<void(PartialResult)>>([mutex, seen](PartialResult p) {
    std::lock_guard lock(*mutex);
    seen->push_back(std::move(p));
  });
  // Errors from building the client or the consumer land in the same field as those from finish,
  // so tests look in one place whatever stage failed.
  auto client = StreamingSttClient::create(std::move(config), std::string("en-US"), std::move(context));
  if (!client) {
    d.result = std::unexpected(client.error());
    co_return d;
  }
  auto consumer = co_await StreamingConsumer::create(std::move(*client), cb);
  if (!consumer) {
    d.result = std::unexpected(consumer.error());
    co_return d;
  }
  for (int i = 0; i < chunks; ++i) {
    auto sent = co_await (*consumer)->send_chunk(test::tone_pcm(3200));
    if (!sent) {
      EXPECT_EQ(sent.error(), "audio_chunk_send_failed-streaming: channel closed");
      d.send_failed = true;
      // Sending stops here, but finish is still called: the send reports just a closed channel,
      // while finish yields the provider's own error.
      break;
    }
  }
  d.result = co_await (*consumer)->finish();
  // After finish the sender is gone, so even an empty chunk is refused, with a different message
  // from the one for a broken connection.
  auto after = co_await (*consumer)->send_chunk(AudioChunk{});
  EXPECT_EQ(after.error(), "audio_sender_already_dropped-streaming");
  // The list is copied under the lock because a callback may still be adding to it.
  std::lock_guard lock(*mutex);
  d.partials = *seen;
  co_return d;
}

// Runs the coroutine on the shared io context and blocks the test thread until it is done, so it
// must not be called from a thread that has to drive that context. The 60 seconds lie above the
// longest limit in the fault table, 45.
Dictation run_dictation(const CloudSttConfig& config, int chunks = 12, SttContext context = {}) {
  auto f = asio::co_spawn(rt::io(), dictate(config, chunks, std::move(context)), asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

class CloudStreamTest : public ::testing::TestWithParam<Provider> {
 protected:
  // The extra CA is a setting outside the fixture, so it is cleared again in TearDown; otherwise
  // later tests would go on accepting the peer's certificate.
  void SetUp() override { set_extra_ca_file(WsPeer::ca_file()); }
  void TearDown() override { set_extra_ca_file(std::nullopt); }

  // Uses a new peer and a new client, so a success after the fault cases shows that those left
  // nothing broken behind in the state that dictations share.
  void expect_healthy_dictation() {
    WsPeer peer(PeerScript{.protocol = GetParam().protocol}, true);
    auto d = run_dictation(config_for(GetParam(), peer.url(GetParam().path)));
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_EQ(*d.result, "hello world.");
  }
};

TEST_P(CloudStreamTest, DictationOverTlsStreamsAudioAndReturnsFinalText) {
  const Provider& p = GetParam();
  WsPeer peer(PeerScript{.protocol = p.protocol}, true);
  SttContext context;
  context.terminology = "Kubernetes";
  log::ScopedCapture cap;
  auto d = run_dictation(config_for(p, peer.url(p.path)), 12, context);
  ASSERT_TRUE(d.result) << d.result.error();
  EXPECT_EQ(*d.result, "hello world.");
  auto rec = peer.record();
  EXPECT_EQ(rec.audio_messages, 12);
  // tone_pcm(3200) is 3200 samples of two bytes, so 12 chunks must arrive as 12 * 6400 = 76800
  // bytes, with nothing lost or sent twice.
  EXPECT_EQ(rec.audio_bytes, 12u * 6400u);
  EXPECT_TRUE(rec.end_of_audio);

  std::vector<std::string> texts;
  for (const auto& r : d.partials)
    if (!r.is_final && !r.is_definite) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello world"}));

  // The same "en-US" setting goes out as the full tag to Volcengine but as "en" to the other two.
  // The terminology is looked for in Volcengine's first message and in ElevenLabs' first chunk.
  switch (p.protocol) {
    case PeerProtocol::Volcengine:
      EXPECT_EQ(rec.headers["X-Api-App-Key"], "app-1");
      EXPECT_EQ(rec.headers["X-Api-Access-Key"], "secret-key");
      EXPECT_EQ(rec.headers["X-Api-Resource-Id"], "volc.bigasr.sauc.duration");
      // 36 characters is the length of a UUID in its usual text form.
      EXPECT_EQ(rec.headers["X-Api-Connect-Id"].size(), 36u);
      ASSERT_FALSE(rec.texts.empty());
      EXPECT_NE(rec.texts[0].find(R"("language":"en-US")"), std::string::npos) << rec.texts[0];
      EXPECT_NE(rec.texts[0].find("Kubernetes"), std::string::npos);
      EXPECT_TRUE(cap.contains("websocket_server_logid"));
      break;
    case PeerProtocol::Aliyun:
      EXPECT_EQ(rec.headers["Authorization"], "Bearer secret-key");
      EXPECT_EQ(rec.headers["OpenAI-Beta"], "realtime=v1");
      EXPECT_EQ(rec.target, std::string(p.path) + "?model=qwen3-asr-flash-realtime");
      EXPECT_NE(rec.texts[0].find(R"("language":"en")"), std::string::npos);
      break;
    case PeerProtocol::ElevenLabs:
      EXPECT_EQ(rec.headers["xi-api-key"], "secret-key");
      EXPECT_EQ(rec.target, std::string(p.path) + "?audio_format=pcm_16000&language_code=en");
      EXPECT_NE(rec.texts[0].find(R"("previous_text":"Terminology: Kubernetes")"), std::string::npos);
      EXPECT_EQ(rec.texts[1].find("previous_text"), std::string::npos) << "only the first chunk carries it";
      break;
  }
  // Neither the key nor dictated text reaches the log.
  for (const auto& r : cap.records()) {
    std::string line = log::format_line(r);
    EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
    EXPECT_EQ(line.find("hello world"), std::string::npos) << line;
  }
}

// Removes the CA that SetUp installed, so the peer's certificate has no trusted issuer. The
// connection must end in the handshake, before any audio leaves, and counts as a network failure,
// not as a wrong key.
TEST_P(CloudStreamTest, UntrustedCertificateIsRefused) {
  set_extra_ca_file(std::nullopt);
  WsPeer peer(PeerScript{.protocol = GetParam().protocol}, true);
  auto d = run_dictation(config_for(GetParam(), peer.url(GetParam().path)));
  ASSERT_FALSE(d.result);
  EXPECT_NE(d.result.error().find("TLS handshake failed"), std::string::npos) << d.result.error();
  EXPECT_EQ(checks::classify_cloud_check_error(d.result.error()), "network_failed") << d.result.error();
  EXPECT_EQ(peer.record().audio_messages, 0);
}

// One row of the fault table. The script's protocol is not set in the table; the test fills it in
// for the provider it runs with.
struct Fault {
  const char* name;
  PeerScript script;
  // Expected error per provider (a prefix); empty: the dictation succeeds.
  std::string volcengine, aliyun, elevenlabs;
  // Covers the peer's start and shutdown as well as the dictation, because the clock is read after
  // the block that holds the peer has closed.
  int max_seconds;
};

// The same fault surfaces differently by provider. With a stalled peer, Aliyun fails while waiting
// for the session acknowledgement, whereas the other two fail waiting for the final result. Texts
// are prefixes, so "code=1000" can be followed by whatever else the close message holds. The row
// with garbage frames has empty texts, meaning the dictation must survive them.
std::vector<Fault> faults() {
  return {
      {"unauthorized", {.reject_status = 401}, "Volcengine STT unauthorized (401).",
       "Aliyun Realtime API authentication failed (401 Unauthorized).",
       "Eleven Labs API authentication failed (401 Unauthorized).", 5},
      {"close_before_final", {.close_before_final = true}, "Final result channel closed",
       "Aliyun Realtime connection closed by server (code=1000", "Final result channel closed", 5},
      {"server_error", {.server_error = "boom"}, "Final result channel closed", "Aliyun Realtime API error: boom",
       "boom", 5},
      {"stall_after_handshake", {.stall_after_handshake = true}, "Timeout waiting for final result",
       "Timed out waiting for Aliyun Realtime session acknowledgement", "Timeout waiting for final result", 15},
      {"garbage_and_lying_frames", {.garbage_frames = true, .wrong_size_frame = true}, "", "", "", 5},
      // The write that found no room is aborted at its time limit.
      {"stops_reading", {.stop_reading = true}, "Final result channel closed",
       "Aliyun Realtime WebSocket error: operation aborted", "Failed to send commit message: connection is closed", 45},
  };
}

TEST_P(CloudStreamTest, PeerFaultsEndInTimeWithTheProviderError) {
  const Provider& p = GetParam();
  // Each fault is taken by value because its script is completed with the provider's protocol
  // below.
  for (Fault f : faults()) {
    SCOPED_TRACE(f.name);
    f.script.protocol = p.protocol;
    const std::string& expected = p.protocol == PeerProtocol::Volcengine ? f.volcengine
                                  : p.protocol == PeerProtocol::Aliyun   ? f.aliyun
                                                                         : f.elevenlabs;
    auto start = Clock::now();
    {
      WsPeer peer(f.script, false);
      // A peer that stops reading is noticed once the buffers on the way are full. 600 chunks are
      // 3,840,000 bytes, against 76,800 for 12, which could fit into the buffers without a single
      // write having to wait.
      auto d = run_dictation(config_for(p, peer.url(p.path)), f.script.stop_reading ? 600 : 12);
      if (expected.empty()) {
        ASSERT_TRUE(d.result) << d.result.error();
        EXPECT_EQ(*d.result, "hello world.");
      } else {
        // The text after the macro is evaluated just when the assertion fails, that is when a
        // result exists, so reading it here is valid.
        ASSERT_FALSE(d.result) << "got a success: '" << *d.result << "'";
        EXPECT_TRUE(d.result.error().starts_with(expected)) << d.result.error();
      }
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(f.max_seconds));
  }
  // Runs once after the whole table, over TLS and with a new peer.
  expect_healthy_dictation();
}

// The peer stops reading; the write that found no room is aborted at its
// limit, which breaks the connection for the reader too. When the reader
// learns of it last, the finish's own send meets the closed connection first:
// the error given is still the one of the usual order.
TEST(CloudStreamOrderTest, TheReadersErrorWinsWhenTheFinishMeetsTheBreakFirst) {
  set_extra_ca_file(WsPeer::ca_file());
  // Holds back the reader's news of the failure for a second, so that the finish's send reaches
  // the closed connection first. This order would otherwise depend on timing.
  set_read_failure_delay_for_tests(std::chrono::milliseconds(1000));
  const std::pair<const Provider&, const char*> cases[] = {
      {kProviders[0], "Final result channel closed"},
      {kProviders[1], "Aliyun Realtime WebSocket error: operation aborted"},
  };
  for (const auto& [provider, expected] : cases) {
    WsPeer peer(PeerScript{.protocol = provider.protocol, .stop_reading = true}, false);
    auto d = run_dictation(config_for(provider, peer.url(provider.path)), 600);
    ASSERT_FALSE(d.result) << provider.id;
    // Compares the whole text, not a prefix, so an error from the failed send cannot slip in
    // behind the expected one.
    EXPECT_EQ(d.result.error(), expected) << provider.id;
  }
  // The delay stays in force until it is set back, and would slow down read failures in later
  // tests.
  set_read_failure_delay_for_tests(std::chrono::milliseconds(0));
  set_extra_ca_file(std::nullopt);
}

// Two ways of not getting a connection: nothing accepts at the port, or the address is not a
// WebSocket URL. The second is reported as an invalid URL, with the details after the prefix.
TEST_P(CloudStreamTest, RefusedConnectionIsANetworkFailure) {
  const std::string refused = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + GetParam().path;
  auto d = run_dictation(config_for(GetParam(), refused));
  ASSERT_FALSE(d.result);
  EXPECT_EQ(checks::classify_cloud_check_error(d.result.error()), "network_failed") << d.result.error();
  auto bad = config_for(GetParam(), "https://127.0.0.1/");
  d = run_dictation(bad);
  ASSERT_FALSE(d.result);
  EXPECT_TRUE(d.result.error().starts_with("Invalid URL: ")) << d.result.error();
}

// The line break in the key would end its header and begin another one. Zero connections at the
// peer show that the key is refused before anything is dialled, not after the handshake has
// started.
TEST_P(CloudStreamTest, HeaderInjectionIsRefused) {
  WsPeer peer(PeerScript{.protocol = GetParam().protocol}, false);
  auto config = config_for(GetParam(), peer.url(GetParam().path));
  config.api_key = "key\r\nX-Injected: 1";
  auto d = run_dictation(config);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(peer.record().connections, 0);
}

// gtest allows only letters, digits and underscores in parameter names, so the hyphens go:
// "aliyun-stream" becomes "aliyunstream".
INSTANTIATE_TEST_SUITE_P(Providers, CloudStreamTest, ::testing::ValuesIn(kProviders),
                         [](const auto& info) {
                           std::string n = info.param.id;
                           std::erase(n, '-');
                           return n;
                         });

// Provider ids are matched exactly; a capital letter, a leading blank or an empty id is
// unsupported, and the error repeats the id as given.
TEST(StreamingSttClientTest, UnknownProvidersAndEmptyCredentials) {
  for (const char* id : {"Volcengine-Streaming", " elevenlabs", ""}) {
    CloudSttConfig c;
    c.provider_type = id;
    auto client = StreamingSttClient::create(c, std::nullopt, {});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), std::string("Unsupported streaming STT provider: ") + id);
  }
  CloudSttConfig volc;
  volc.provider_type = "volcengine-streaming";
  auto client = StreamingSttClient::create(volc, std::nullopt, {});
  // Creating a client does not look at the credentials. The missing app id is reported by connect,
  // and a finish after that failed connect returns an error at once instead of waiting for a
  // result that cannot come.
  ASSERT_TRUE(client);
  EXPECT_EQ(client->provider_name(), "Volcengine");
  EXPECT_FALSE(test::run_sync(client->get_audio_sender())) << "no sender before connect";
  EXPECT_EQ(test::run_sync(client->connect()).error(),
            "Volcengine App ID is empty. Please configure your Volcengine credentials in Settings > Cloud STT.");
  EXPECT_EQ(test::run_sync(client->finish()).error(), "No final result receiver available");
}

// The temporary home is a member and so exists before SetUp, where the paths are reset before
// AppState is created. The client factory and the extra CA are set outside the fixture, so
// TearDown takes both back.
class CloudCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::reset_for_tests();
    state_ = AppState::create();
    app::install_stt_check_client_factory();
    set_extra_ca_file(WsPeer::ca_file());
  }
  void TearDown() override {
    checks::set_stt_client_factory(nullptr);
    set_extra_ca_file(std::nullopt);
    AppPaths::reset_for_tests();
  }
  checks::CloudConnectionCheckResult check(const std::string& url) {
    {
      // The lock lives in its own block and is released before the check runs, since the check
      // gets its configuration through the same state. The provider name and the key of the
      // configuration must agree for the entry to be found.
      auto s = state_->settings.lock();
      s->cloud_stt_enabled = true;
      s->active_cloud_stt_provider = "elevenlabs";
      s->cloud_stt_configs["elevenlabs"] = config_for(kProviders[2], url);
    }
    return test::run_sync(checks::check_active_cloud_stt_config(state_));
  }
  test::TempDir dir_;
  test::ScopedHome home_{dir_.path()};
  std::shared_ptr<AppState> state_;
};

// Goes through the settings like the real check: a working peer sees exactly one connection, a 401
// counts as a credentials problem, and a refused port as a network problem. Each call writes the
// configuration anew, so the three parts do not depend on each other.
TEST_F(CloudCheckTest, SpeechCheckConnectsToTheProvider) {
  {
    WsPeer peer(PeerScript{.protocol = PeerProtocol::ElevenLabs}, true);
    auto r = check(peer.url("/v1/speech-to-text/realtime"));
    EXPECT_TRUE(r.ok) << r.kind;
    EXPECT_EQ(peer.record().connections, 1);
  }
  {
    WsPeer peer(PeerScript{.protocol = PeerProtocol::ElevenLabs, .reject_status = 401}, true);
    EXPECT_EQ(check(peer.url("/")).kind, "auth_failed");
  }
  EXPECT_EQ(check("ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/").kind, "network_failed");
}

}  // namespace
}  // namespace murmex::cloud
