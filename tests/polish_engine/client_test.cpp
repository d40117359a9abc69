#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "polish_engine/local_engines.h"
#include "polish_engine/local_http.h"
#include "polish_engine/local_runtime.h"
#include "support/bounded_wait.h"
#include "support/llama_stand_in.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
constexpr uint64_t kMiB = 1024 * 1024;

// A base may end in /v1, in a slash, in no path at all or in the full chat path. A bare host gains
// /v1, while a base already ending in /chat/completions is kept for the API and loses that ending
// for the models URL.
TEST(LocalClientRules, Urls) {
  struct Case {
    const char *base, *api, *models;
  };
  const Case cases[] = {
      {"http://h:1/v1", "http://h:1/v1/chat/completions", "http://h:1/v1/models"},
      {"http://h:1/v1/", "http://h:1/v1/chat/completions", "http://h:1/v1/models"},
      {"http://h:1", "http://h:1/v1/chat/completions", "http://h:1/v1/models"},
      {"http://h:1/x/chat/completions", "http://h:1/x/chat/completions", "http://h:1/x/models"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_api_url(c.base), c.api);
    EXPECT_EQ(local_models_url(c.base), c.models);
  }
}

TEST(LocalClientRules, FallbackTimeoutByCharacters) {
  auto chars = [](size_t n) {
    std::string s;
    // Each "é" takes two bytes in UTF-8, so 500 of them are 1000 bytes. Counting bytes would put
    // that text in the 17s band instead of the 12s one.
    for (size_t i = 0; i < n; ++i) s += "é";  // counted as characters, not bytes
    return s;
  };
  EXPECT_EQ(fallback_timeout(chars(500)), 12s);
  EXPECT_EQ(fallback_timeout(chars(501)), 17s);
  EXPECT_EQ(fallback_timeout(chars(1300)), 17s);
  EXPECT_EQ(fallback_timeout(chars(1301)), 22s);
  // The steps at 501 and 1301 lie 800 characters apart and add 5s each. Going on like that would
  // give 72s for 10000 characters, so 30s shows that the growth stops.
  EXPECT_EQ(fallback_timeout(chars(10000)), 30s);
}

// Three outcomes to keep apart: a closed block is cut and the rest trimmed, an unclosed one leaves
// no answer (nullopt), and text without a block comes back untouched, outer spaces included.
TEST(LocalClientRules, ThinkBlocks) {
  EXPECT_EQ(strip_think_block("<think>hmm</think>\n\n Sentence. "), "Sentence.");
  EXPECT_EQ(strip_think_block("<think>never closed"), std::nullopt);
  EXPECT_EQ(strip_think_block("  plain  "), "  plain  ");
}

TEST(LocalClientRules, SystemPrompt) {
  SystemContext ctx;
  ctx.system_prompt = "template text is not sent";
  ctx.window_context = "nor the window";
  const std::string base = build_local_system_prompt(ctx, false);
  // The exact size pins the fixed prompt: text from either field set above would make it longer.
  EXPECT_EQ(base.size(), 194u);
  ctx.vocabulary = " Murmex ";
  auto with_vocab = build_local_system_prompt(ctx, true);
  EXPECT_EQ(with_vocab, base + "\n\n" + *ctx.vocabulary_section() + "\n/no_think");
}

class LocalClientTest : public ::testing::Test {
 protected:
  // Engines are made from a type alone, so the server address and key reach them through the
  // current config set here.
  LocalClientTest() : home_(dir_.path()), script_(dir_.path()), server_(test::free_port()) {
    LocalPolishRuntimeConfig c;
    c.base_url = server_.base_url();
    c.api_key = "local-key";
    set_current_config(c);
  }

  // Runs the coroutine on the shared io context and blocks the test thread for its result, at most
  // 120s. The engine stays in scope during the wait because the coroutine is a call on it.
  std::expected<PolishResult, std::string> polish(PolishEngineType type, PolishRequest request) {
    auto engine = make_local_polish_engine(type);
    return test::get_within(asio::co_spawn(rt::io(), engine->polish(std::move(request)), asio::use_future),
                            std::chrono::seconds(120), "polish");
  }

  // Setting a preview callback is what makes the engine ask for a stream. With stream true and no
  // updates vector the answer is still streamed, but the previews are dropped. A vector passed in
  // must outlive the request, since the callback keeps a plain pointer to it.
  PolishRequest request(bool stream, std::vector<PolishPreviewUpdate>* updates = nullptr) {
    auto r = PolishRequest("um hello there", "ignored").with_model("Qwen3.5-0.8B-Q5_K_M.gguf");
    r.timeout = 3s;
    if (stream)
      r = std::move(r).with_preview_callback(make_preview_callback([updates](PolishPreviewUpdate u) {
        if (updates) updates->push_back(std::move(u));
      }));
    return r;
  }

  // Exactly the smallest size accepted for this model; ModelFileChecks shows that one byte less is
  // refused.
  void install_qwen() { test::install_model_file(AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf", 400 * kMiB); }

  // Members are built in this order, and the two after dir_ take its path, so it has to come
  // first.
  test::TempDir dir_;
  test::ScopedHome home_;
  test::StandInScript script_;
  test::StandInServer server_;
};

TEST_F(LocalClientTest, StreamedAndPlainAnswers) {
  install_qwen();
  script_.set({{"answer", "Hello there."}, {"timings", {{"prompt_ms", 4}, {"predicted_ms", 9.4}}}});
  std::vector<PolishPreviewUpdate> updates;
  auto streamed = polish(PolishEngineType::Qwen, request(true, &updates));
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(streamed->text, "Hello there.");
  EXPECT_EQ(streamed->engine_type, PolishEngineType::Qwen);
  EXPECT_EQ(streamed->timings.prefill_ms, 4u);
  // The script's 9.4 ms arrives as a whole number, 9.
  EXPECT_EQ(streamed->timings.inference_ms, 9u);
  EXPECT_TRUE(streamed->time_to_first_token_ms);
  EXPECT_TRUE(streamed->generation_ms);
  // At least one preview must come before the final one, or nothing was really shown while
  // streaming.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_TRUE(updates.back().is_final);
  EXPECT_EQ(updates.back().text, "Hello there.");

  auto plain = polish(PolishEngineType::Qwen, request(false));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->text, "Hello there.");
  // Without a stream there is no first token to time, so generation counts as 0 and the
  // first-token time stays empty.
  EXPECT_EQ(plain->generation_ms, 0u);
  EXPECT_FALSE(plain->time_to_first_token_ms);

  // What went over the wire.
  auto sent = script_.requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& body = sent[0]["body"];
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer local-key");
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "murmex/1.1.2");
  // The model id goes over the wire, not the name of the file that was asked for.
  EXPECT_EQ(body["model"], "qwen3.5-0.8b");
  EXPECT_EQ(body["max_tokens"], 20480);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(body["chat_template_kwargs"], nlohmann::json({{"enable_thinking", false}}));
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with("\n/no_think"));
  EXPECT_EQ(body["messages"][1], nlohmann::json({{"role", "user"}, {"content", "um hello there"}}));
  EXPECT_EQ(sent[1]["body"]["stream"], false);
}

// The thinking switches belong to the Qwen requests, so the body for this family must leave them
// out. A file that matches no known model is still usable, and its file name is sent in place of
// an id.
TEST_F(LocalClientTest, OtherFamiliesAndUnknownFiles) {
  test::install_model_file(AppPaths::models_dir() / "LFM2-2.6B-Q4_K_M.gguf", 600 * kMiB);
  test::install_model_file(AppPaths::models_dir() / "custom.gguf", 600 * kMiB);
  auto lfm = PolishRequest("t", "").with_model("LFM2-2.6B-Q4_K_M.gguf");
  ASSERT_TRUE(polish(PolishEngineType::Lfm, std::move(lfm)));
  ASSERT_TRUE(polish(PolishEngineType::Lfm, PolishRequest("t", "").with_model("custom.gguf")));
  auto sent = script_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"]["model"], "lfm2-2.6b");
  EXPECT_FALSE(sent[0]["body"].contains("enable_thinking"));
  EXPECT_FALSE(sent[0]["body"].contains("chat_template_kwargs"));
  EXPECT_EQ(sent[1]["body"]["model"], "custom.gguf");
}

TEST_F(LocalClientTest, ModelFileChecks) {
  auto missing = polish(PolishEngineType::Qwen, request(false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Model not found: Qwen3.5-0.8B-Q5_K_M.gguf");
  // One byte short of 400 MiB is shown as 399MB because the size is rounded down.
  test::install_model_file(AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf", 400 * kMiB - 1);
  auto small = polish(PolishEngineType::Qwen, request(false));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "Model file appears incomplete: 399MB (expected at least 400MB)");
  auto no_model = polish(PolishEngineType::Qwen, PolishRequest("t", ""));
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "Model name required");
  // All three refusals happen before anything is sent.
  EXPECT_TRUE(script_.requests().empty());
}

TEST_F(LocalClientTest, ServerFaultsEndWithTheirErrorAndNeverHang) {
  install_qwen();
  const std::string url = server_.base_url() + "/chat/completions";
  struct Case {
    nlohmann::json script;
    bool stream;
    std::string error_prefix;
  };
  // An empty prefix marks a case that must succeed with an empty text. A server that stalls before
  // answering gives the timeout message, whereas stall_mid is reported as a failed read of the
  // stream.
  const Case cases[] = {
      {{{"fault", "cut"}}, true, "polish:qwen streaming response read failed: "},
      {{{"fault", "garbage"}}, true, "Failed to parse OpenAI stream chunk: "},
      {{{"fault", "stall"}, {"stall_ms", 10000}}, true, "Local polish timed out after 1s (model=qwen3.5-0.8b, url=" + url + ")"},
      {{{"fault", "stall_mid"}, {"stall_ms", 10000}}, true, "polish:qwen streaming response read failed: "},
      {{{"fault", "stall"}, {"stall_ms", 10000}}, false, "Local polish timed out after 1s"},
      {{{"status", 500}}, true, "Local polish API error (500 Internal Server Error)"},
      {{{"status", 401}}, false, "Local polish API error (401 Unauthorized)"},
      {{{"answer", "<think>unfinished"}}, false, ""},
  };
  for (const auto& c : cases) {
    script_.set(c.script);
    auto r = request(c.stream);
    // The limit of 1s lies far below the 10s stalls, so a result within 3s can only come from the
    // client giving up, not from the server waking.
    r.timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto result = polish(PolishEngineType::Qwen, std::move(r));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.script.dump();
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, "");
      continue;
    }
    ASSERT_FALSE(result) << c.script.dump();
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.script.dump() << " -> " << result.error();
  }
  // A partial last line still counts; an answer of white space is no answer.
  script_.set({{"fault", "partial"}, {"answer", "Done."}});
  auto partial = polish(PolishEngineType::Qwen, request(true));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->text, "Done.");
  script_.set({{"answer", " \n\t "}});
  for (bool stream : {true, false}) {
    auto blank = polish(PolishEngineType::Qwen, request(stream));
    ASSERT_TRUE(blank);
    // Blank answers count as success with an empty text, streamed or not, rather than as an error.
    EXPECT_EQ(blank->text, "");
  }
}

TEST_F(LocalClientTest, UnreachableServer) {
  install_qwen();
  LocalPolishRuntimeConfig c;
  // A fresh port with no listener. The fixture's own server keeps running but is bypassed, because
  // this config replaces the one set in the constructor.
  c.base_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1";
  set_current_config(c);
  auto r = polish(PolishEngineType::Qwen, request(true));
  ASSERT_FALSE(r);
  // The comparison stops after the colon, since the rest is the connection error's own wording.
  EXPECT_TRUE(r.error().starts_with("Local polish server unavailable (model=qwen3.5-0.8b, url=" + c.base_url +
                                    "/chat/completions): "))
      << r.error();
}

}  // namespace
}  // namespace murmex
