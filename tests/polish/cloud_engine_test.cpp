/*
 * Tests the cloud polish engine in two ways: by calling its URL, header, timeout and prompt
 * helpers directly, and by sending whole requests to a local peer that plays a scripted reply and
 * records what it received. config() builds the settings, polish() runs the engine's coroutine on
 * the shared runtime and blocks for the result, and the test then compares that result with the
 * recorded request. The fault tests capture the log as well, because neither the error sentence
 * nor a log record may carry the API key or a piece of the dictated text.
 */
#include "polish_engine/cloud/engine.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "polish_engine/templates.h"
#include "support/llm_peer.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

using test::LlmPeer;
using test::LlmReply;
using test::LlmRequest;

// The tests search for the last six characters only, so a key that was cut or masked from the
// front is still noticed.
constexpr const char* kKey = "sk-test-0123456789abcdefSECRET";

// An empty base_url makes the engine fall back to the provider's default address.
CloudPolishConfig config(std::string provider, std::string base_url, bool thinking = false) {
  return CloudPolishConfig{std::move(provider), kKey, std::move(base_url), "m-1", thinking};
}

// The engine lives in this stack frame while its coroutine runs on the runtime, so the function
// must not return before the coroutine has ended. f.get() guarantees that by blocking.
std::expected<PolishResult, std::string> polish(const CloudPolishConfig& c, PolishRequest request) {
  CloudPolishEngine engine(c);
  auto f = boost::asio::co_spawn(rt::io(), engine.polish(std::move(request)), boost::asio::use_future);
  // Not fatal: after 60 seconds the test counts as failed, but get() below still waits for the
  // coroutine to finish.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

// No log record of any level carries the key, in its fields or its message.
void expect_no_key_logged(const log::ScopedCapture& cap) {
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("SECRET"), std::string::npos) << r.message << " " << f.name;
  }
}

TEST(CloudEngineUrl, BaseUrlRule) {
  // An empty base takes the provider's default, and an unknown provider is handled like OpenAI.
  // Otherwise a trailing slash is dropped, a bare host gains /v1, and the provider's own path is
  // appended. A base that already ends in an endpoint path stays untouched, even when, as in the
  // fifth row, that path is not the one Anthropic uses.
  struct Case {
    const char* provider;
    const char* base;
    const char* url;
  } cases[] = {
      {"openai", "https://api.openai.com/v1/", "https://api.openai.com/v1/chat/completions"},
      {"openai", "https://h.example/v1/chat/completions", "https://h.example/v1/chat/completions"},
      {"openai", "https://h.example/", "https://h.example/v1/chat/completions"},
      {"anthropic", "https://h.example/v1", "https://h.example/v1/messages"},
      {"anthropic", "https://h.example/x/chat/completions", "https://h.example/x/chat/completions"},
      {"anthropic", "", "https://api.anthropic.com/v1/messages"},
      {"openrouter", "", "https://openrouter.ai/api/v1/chat/completions"},
      {"cerebras", "", "https://api.cerebras.ai/v1/chat/completions"},
      {"somebody", "", "https://api.openai.com/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudPolishEngine(config(c.provider, c.base)).get_api_url(), c.url) << c.base;
  // The header is a pair of name and value: Anthropic takes the key under a header name of its
  // own, while an unknown provider gets a bearer token.
  EXPECT_EQ(CloudPolishEngine(config("anthropic", "")).get_auth_header().first, "x-api-key");
  EXPECT_EQ(CloudPolishEngine(config("somebody", "")).get_auth_header().second, std::string("Bearer ") + kKey);
}

TEST(CloudEngineUrl, TimeLimitGrowsWithThePrompt) {
  // Five seconds for each started thousand, capped at 30: 1000 gives 5, 1001 already gives 10, and
  // 9000 would give 45 but stops at 30.
  const std::pair<size_t, int> cases[] = {{900, 5}, {1000, 5}, {1001, 10}, {2000, 10}, {2001, 15}, {9000, 30}};
  for (auto [n, s] : cases) EXPECT_EQ(CloudPolishEngine::request_timeout(n).count(), s) << n;
}

TEST(CloudEngineUrl, OwnUserAgentEverywhereUnlessConfigured) {
  const std::string ours = std::string("murmex/") + MURMEX_VERSION;
  // The provider name is unknown on purpose, so the endpoint has to be recognised by its address.
  const auto coding = config("somebody", "https://coding-intl.dashscope.aliyuncs.com/v1");
  ::unsetenv("MURMEX_CODING_PLAN_USER_AGENT");
  EXPECT_TRUE(CloudPolishEngine(coding).is_coding_plan_endpoint());
  EXPECT_EQ(CloudPolishEngine(coding).get_user_agent(), ours);
  ::setenv("MURMEX_CODING_PLAN_USER_AGENT", "tool/2.0", 1);
  EXPECT_EQ(CloudPolishEngine(coding).get_user_agent(), "tool/2.0");
  // The variable is still set here, which proves that it changes the user agent for coding plan
  // endpoints only.
  EXPECT_EQ(CloudPolishEngine(config("openai", "")).get_user_agent(), ours);
  ::unsetenv("MURMEX_CODING_PLAN_USER_AGENT");
}

TEST(CloudEngineUrl, SystemPromptSections) {
  SystemContext ctx;
  ctx.vocabulary = "Kubernetes";
  std::string prompt = CloudPolishEngine::build_system_prompt(ctx);
  EXPECT_EQ(prompt.find("USER RULES:"), std::string::npos);
  // With no user rules the section disappears together with its heading, and the vocabulary
  // follows the core prompt directly.
  EXPECT_TRUE(prompt.starts_with(std::string(CLOUD_CORE_PROMPT) + "\n\nIMPORTANT VOCABULARY"));
  ctx.system_prompt = "Be brief.";
  ctx.window_context = "Editor: main.cpp";
  prompt = CloudPolishEngine::build_system_prompt(ctx);
  // Searching for the joined text checks the order of the two sections and the blank line between
  // them in one go.
  const auto rules = prompt.find("\n\nUSER RULES:\nBe brief.\n\nIMPORTANT VOCABULARY");
  ASSERT_NE(rules, std::string::npos);
  EXPECT_GT(prompt.find("REFERENCE CONTEXT"), rules);
}

TEST(CloudEngineWire, AnthropicMessages) {
  // The thinking block comes first, so an engine that took the first block instead of the text
  // block would not return the expected answer.
  LlmPeer peer(LlmReply::anthropic_blocks(
      nlohmann::json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, {{"type", "text"}, {"text", "Hello there."}}})));
  PolishRequest request("hello there", "Be brief.");
  // Asking for a preview must not turn this request into a stream: the key list below has no
  // "stream", and a single update would fail the test.
  request.preview_callback = make_preview_callback([](PolishPreviewUpdate) { FAIL() << "Anthropic never streams"; });
  auto r = polish(config("anthropic", peer.url("/v1")), std::move(request));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Hello there.");
  EXPECT_EQ(r->engine_type, PolishEngineType::Cloud);
  // An answer that arrives whole has no first token or generation phase to time, so one value
  // stays 0 and the other empty.
  EXPECT_EQ(r->generation_ms, 0u);
  EXPECT_FALSE(r->time_to_first_token_ms);

  const LlmRequest req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), kKey);
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), std::string("murmex/") + MURMEX_VERSION);
  EXPECT_EQ(req.header("authorization"), "");
  auto body = req.json();
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // The vectors are compared in order, so a key that is added, missing or moved makes this fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages", "thinking"}));
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["thinking"]["type"], "disabled");
  EXPECT_EQ(body["messages"][0]["content"], "hello there");
  EXPECT_TRUE(body["system"].get<std::string>().ends_with("USER RULES:\nBe brief."));

  // Thinking allowed: the key is absent.
  polish(config("anthropic", peer.url("/v1"), true), PolishRequest("x", ""));
  // The peer keeps the earlier request at index 0, so this one is found at index 1.
  EXPECT_FALSE(peer.requests().at(1).json().contains("thinking"));
}

TEST(CloudEngineWire, OpenAiStyleWholeAnswer) {
  LlmPeer peer(LlmReply::openai_text("Ship it today."));
  auto r = polish(config("openrouter", peer.url("/api/v1/")), PolishRequest("ship it today", ""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Ship it today.");
  EXPECT_EQ(r->generation_ms, 0u);
  const LlmRequest req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/api/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("anthropic-version"), "");
  // Looks at the raw body, where position 0 is the opening brace, so the first key starts at 1.
  EXPECT_EQ(req.body.find("\"max_tokens\""), 1u) << "keys are written in alphabetical order";
  auto body = req.json();
  // Without a preview callback the field is sent as false, not left out.
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["provider"]["order"][0], "Cerebras");
  EXPECT_FALSE(body.contains("enable_thinking"));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["content"], "ship it today");
}

TEST(CloudEngineWire, OpenAiStyleStreamFeedsThePreview) {
  LlmPeer peer(LlmReply::openai_stream({"Send it", " to ", "Sarah."}));
  std::vector<PolishPreviewUpdate> updates;
  // The callback runs on the runtime while this thread waits. Once polish() has returned, the
  // coroutine is finished and the updates can be read without the lock.
  std::mutex m;
  PolishRequest request("send it to john no wait sarah", "");
  request.preview_callback = make_preview_callback([&](PolishPreviewUpdate u) {
    std::lock_guard lock(m);
    updates.push_back(std::move(u));
  });
  auto r = polish(config("openai", peer.url()), std::move(request));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Send it to Sarah.");
  EXPECT_TRUE(r->time_to_first_token_ms);
  EXPECT_TRUE(r->generation_ms);
  EXPECT_EQ(peer.requests().at(0).json()["stream"], true);
  // Three pieces and one closing update. `text` grows to the whole answer so far, `delta` holds
  // just the newest piece, and the closing update repeats the full text with an empty delta.
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0].text, "Send it");
  EXPECT_EQ(updates[1].text, "Send it to ");
  EXPECT_EQ(updates[2].delta, "Sarah.");
  EXPECT_TRUE(updates[3].is_final);
  EXPECT_EQ(updates[3].delta, "");
  EXPECT_EQ(updates[3].text, "Send it to Sarah.");
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(updates[i].is_final);
}

// One broken reply and the error it must produce. `stream` decides whether a preview callback is
// passed, which is what makes the engine ask for a stream; `message_part` may stand anywhere in
// the error.
struct Fault {
  const char* name;
  LlmReply reply;
  bool stream;
  const char* message_part;
};

TEST(CloudEngineFaults, EachEndsInOneSentenceAndNoKeyIsLogged) {
  auto stalled = LlmReply::openai_stream({"Partial"});
  stalled.stall = std::chrono::seconds(15);  // past the 10 s limit
  auto cut = LlmReply::openai_stream({"Partial", " answer"});
  // Takes away the end of the stream, so the text received so far must be reported as a failure
  // and not returned as a short answer.
  cut.pieces.pop_back();
  cut.cut = true;
  auto cut_whole = LlmReply::openai_text("Whole answer");
  cut_whole.cut = true;
  // A provider may quote the key back in its error body, so the 401 and 500 cases prove that the
  // body does not reach the error sentence.
  const std::string echo = std::string(R"({"error":{"message":"Incorrect API key provided: Bearer )") + kKey + "\"}}";
  const Fault faults[] = {
      {"401", LlmReply::json(401, "Unauthorized", echo), false, "API error (401 Unauthorized)"},
      {"429", LlmReply::json(429, "Too Many Requests", "{}"), true, "API error (429 Too Many Requests)"},
      {"500", LlmReply::json(500, "Internal Server Error", echo), false, "API error (500 Internal Server Error)"},
      {"stall", stalled, true, "cloud_polish streaming response read failed: "},
      {"cut stream", cut, true, "cloud_polish streaming response read failed: "},
      {"cut body", cut_whole, false, "HTTP response read failed (provider=openai, model=m-1, url=http://127.0.0.1"},
      {"not json", LlmReply::json(200, "OK", "<html>oops</html>"), false, "Failed to parse response: "},
      {"no choices", LlmReply::json(200, "OK", R"({"id":"x"})"), false, "Failed to parse response: "},
      // A truncated answer: the error names the position, never the dictated text.
      {"truncated json", LlmReply::json(200, "OK", R"({"choices":[{"message":{"content":"my PIN is 8841 and)"), false,
       "Failed to parse response: "},
      {"deep json", LlmReply::json(200, "OK", std::string(5000, '[') + std::string(5000, ']')), false,
       "Failed to parse response: JSON nested deeper than 256 levels"},
      {"bad chunk", LlmReply{.content_type = "text/event-stream", .pieces = {"data: {nope\n\n"}}, true,
       "Failed to parse OpenAI stream chunk: "},
  };
  for (const auto& f : faults) {
    // Capture and peer are new in each round, so a record found here belongs to this fault alone.
    log::ScopedCapture cap;
    LlmPeer peer(f.reply);
    PolishRequest request("short text", "");
    if (f.stream) request.preview_callback = make_preview_callback([](PolishPreviewUpdate) {});
    auto r = polish(config("openai", peer.url("/v1")), std::move(request));
    ASSERT_FALSE(r) << f.name;
    EXPECT_NE(r.error().find(f.message_part), std::string::npos) << f.name << ": " << r.error();
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << f.name;
    // These digits come from the truncated reply, where a parser that quotes its input would
    // reveal them.
    EXPECT_EQ(r.error().find("8841"), std::string::npos) << f.name << ": " << r.error();
    expect_no_key_logged(cap);
    for (const auto& rec : cap.records())
      for (const auto& field : rec.fields) EXPECT_EQ(field.value.find("8841"), std::string::npos) << rec.message;
  }
}

TEST(CloudEngineFaults, UnreachableAndMissingConfiguration) {
  // Port 1 on the loopback address is expected to have no listener, so the connection fails
  // without leaving the machine.
  auto c = config("openai", "http://127.0.0.1:1/v1");
  auto r = polish(c, PolishRequest("x", ""));
  ASSERT_FALSE(r);
  // Only the start is compared, since the reason after the colon depends on the system's network
  // layer.
  EXPECT_TRUE(r.error().starts_with("HTTP request failed (provider=openai, model=m-1, "
                                    "url=http://127.0.0.1:1/v1/chat/completions): "))
      << r.error();
  c.api_key = "";
  EXPECT_EQ(polish(c, PolishRequest("x", "")).error(), "Cloud polish API key not configured");
  // Three blanks are not an empty key, so the key test lets them pass and the missing model is
  // what gets reported.
  c.api_key = "   ";
  c.model = "";
  EXPECT_EQ(polish(c, PolishRequest("x", "")).error(), "Cloud polish model not configured");
}

TEST(CloudEngineCheck, UsesTheUrlRuleAndMasksAnEchoedKey) {
  LlmPeer ok(LlmReply::openai_text("ok"));
  ASSERT_TRUE(CloudPolishEngine(config("openai", ok.url("/v1"))).check_connection());
  EXPECT_EQ(ok.requests().at(0).target, "/v1/chat/completions");
  auto body = ok.requests().at(0).json();
  // The check wants proof of a connection, not text, so it allows four tokens and does not mention
  // streaming at all.
  EXPECT_EQ(body["max_tokens"], 4);
  EXPECT_FALSE(body.contains("stream"));

  log::ScopedCapture cap;
  const std::string echo = std::string("Incorrect API key provided: Bearer ") + kKey + " and " + kKey + " " +
                           std::string(400, 'x');
  LlmPeer bad(LlmReply::json(401, "Unauthorized", echo));
  auto r = CloudPolishEngine(config("openai", bad.url("/v1/chat/completions"))).check_connection();
  ASSERT_FALSE(r);
  const std::string prefix = "API error (401 Unauthorized): ";
  ASSERT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  const std::string shown = r.error().message.substr(prefix.size());
  // Masking has to happen before cutting. The echo has 501 characters and shrinks to 447 once both
  // 30-character keys become three stars, which leaves enough for a full 200. Cutting first and
  // masking afterwards would leave only 146.
  EXPECT_EQ(shown.size(), 200u);
  EXPECT_TRUE(shown.starts_with("Incorrect API key provided: Bearer *** and *** xxx")) << shown;
  expect_no_key_logged(cap);
  const auto* logged = cap.find("cloud_polish_check_api_error");
  ASSERT_NE(logged, nullptr);
  // The log gets the length of the unmasked body, 501, in place of its text.
  EXPECT_EQ(logged->fields.at(1).name, "body_len");
  EXPECT_EQ(logged->fields.at(1).value, std::to_string(echo.size()));

  // Blank keys pass the polish's emptiness test but not the check's.
  EXPECT_EQ(CloudPolishEngine(CloudPolishConfig{"openai", "   ", "", "m", false}).check_connection().error().message,
            "Cloud polish API key not configured");
}

}  // namespace
}  // namespace murmex
