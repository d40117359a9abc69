/*
 * Runs the whole polish step on a dictated text and checks what the user ends up with: the
 * delivered text, the failure reason, the tooltips and whatever was typed directly. A test first
 * sets up a provider through use_cloud(), a local model or a scripted engine override, then calls
 * run(), which starts the step on the shared runtime and waits for its result. The rule behind
 * most cases is that a failed polish delivers the raw text, unless part of the answer has already
 * been typed; then the result must match what was typed. Injector, event sink and engine override
 * are global, so TearDown clears them.
 */
#include "services/polish_step.h"

#include <cctype>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "polish_engine/manager.h"
#include "polish_engine/templates.h"
#include "state/settings_file.h"
#include "state/app_state.h"
#include "support/event_recorder.h"
#include "support/llama_stand_in.h"
#include "support/llm_peer.h"
#include "support/temp_dir.h"
#include "text_injector/injector.h"
#include "utils/paths.h"
#include "utils/runtime.h"
#include "utils/unicode.h"

namespace murmex::services {
namespace {

namespace asio = boost::asio;
using test::LlmPeer;
using test::LlmReply;
using test::LlmRequest;

constexpr const char* kKey = "sk-step-0123456789abcdefSECRET";

// Everything "typed into the focused application", in order.
struct Typed {
  // Pieces are added from the runtime's side while the test thread reads them through all().
  std::mutex mutex;
  std::vector<std::string> pieces;
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& p : pieces) out += p;
    return out;
  }
};

class RecordingInjector : public text_injector::TextInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<Typed> typed) : typed_(std::move(typed)) {}
  void insert(std::string_view text) override {
    std::lock_guard lock(typed_->mutex);
    typed_->pieces.emplace_back(text);
  }

 private:
  std::shared_ptr<Typed> typed_;
};

// Sends scripted preview updates, then answers with `final_text`.
class ScriptedEngine : public PolishEngine {
 public:
  ScriptedEngine(std::vector<std::string> stream, std::expected<std::string, std::string> answer)
      : stream_(std::move(stream)), answer_(std::move(answer)) {}
  PolishEngineType engine_type() const override { return PolishEngineType::Cloud; }
  asio::awaitable<std::expected<PolishResult, std::string>> polish(PolishRequest request) override {
    seen_prompt = request.context.system_prompt;
    std::string so_far;
    for (const auto& piece : stream_) {
      // Previews carry the whole text so far along with the new piece: "Ship it" and " today" give
      // "Ship it" first and then "Ship it today".
      so_far += piece;
      if (request.preview_callback) (*request.preview_callback)(PolishPreviewUpdate{so_far, piece, false});
    }
    // The error comes after the previews, so a test can have text typed before the polish fails.
    if (!answer_) co_return std::unexpected(answer_.error());
    if (request.preview_callback) (*request.preview_callback)(PolishPreviewUpdate{*answer_, "", true});
    PolishResult r;
    r.text = *answer_;
    r.duration_ms = 7;
    co_return r;
  }
  // The prompt of the latest call. Each call overwrites it, so it is read right after the run() it
  // belongs to.
  std::string seen_prompt;

 private:
  std::vector<std::string> stream_;
  std::expected<std::string, std::string> answer_;
};

class PolishStep : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::reset_for_tests();
    state = AppState::create();
    events = test::EventRecorder::install();
    text_injector::set_injector_factory([t = typed] { return std::make_unique<RecordingInjector>(t); });
    task_id = state->next_task_id();
  }
  void TearDown() override {
    // Cleared first, so that an engine scripted for one test does not answer in the next.
    set_polish_engine_override(nullptr);
    text_injector::set_injector_factory(nullptr);
    events::set_sink(nullptr);
    AppPaths::reset_for_tests();
  }

  // Fills in a complete cloud setup and makes it the active one. The settings stay locked until
  // the function returns, so callers change further fields only afterwards, through a lock of
  // their own.
  void use_cloud(const std::string& provider, const std::string& base_url, std::string key = kKey,
                 bool direct_typing = false) {
    auto s = state->settings.lock();
    s->cloud_polish_enabled = true;
    s->active_cloud_polish_provider = provider;
    CloudProviderConfig c;
    c.provider_type = provider;
    c.api_key = std::move(key);
    c.base_url = base_url;
    c.model = "m-1";
    s->cloud_polish_configs[provider] = c;
    s->polish_stream_direct_typing_enabled = direct_typing;
  }

  // A template id of nullopt asks for no polish, while an empty string is an id that matches no
  // template. With `retry` set, the step reports as a retry of the history entry "entry-1" in
  // place of a new recording.
  PolishProcessingResult run(std::string text, std::optional<std::string> template_id = "filler",
                             bool retry = false) {
    auto target = retry ? ProcessingEventTarget::retry(state, "entry-1") : ProcessingEventTarget::recording(state);
    auto f = asio::co_spawn(rt::io(),
                            maybe_polish_transcription_text(state, target, task_id, std::move(text), template_id),
                            asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Blocks until the step is done, which also keeps `target` alive for as long as the coroutine
    // may use it.
    return f.get();
  }

  std::vector<std::string> tooltips() {
    std::vector<std::string> out;
    for (auto& e : events->named("pill-tooltip")) out.push_back(e.payload["message"].get<std::string>());
    return out;
  }
  bool saw_polishing() {
    for (auto& e : events->all())
      if ((e.name == "recording-state-changed" || e.name == "retry-state-changed") &&
          e.payload["status"] == "polishing")
        return true;
    return false;
  }

  test::TempDir dir;
  test::ScopedHome home{dir.path()};
  std::shared_ptr<AppState> state;
  std::shared_ptr<test::EventRecorder> events;
  std::shared_ptr<Typed> typed = std::make_shared<Typed>();
  uint64_t task_id = 0;
};

TEST_F(PolishStep, NoTemplateSkipsWithoutAnyEvent) {
  auto r = run("Hello world.", std::nullopt);
  // The final period is dropped even when no polish takes place.
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.failure_reason, "no polish template");
  EXPECT_TRUE(events->all().empty());
}

TEST_F(PolishStep, CloudAnswerIsDeliveredWithTheTemplatePrompt) {
  LlmPeer peer(LlmPeer::openai_answering("Send it to Sarah."));
  use_cloud("openai", peer.url("/v1"));
  state->settings.lock()->custom_dictionary = "Kubernetes";
  log::ScopedCapture cap;
  auto r = run("send it to john no wait sarah");
  EXPECT_EQ(r.text, "Send it to Sarah");
  EXPECT_FALSE(r.failure_reason);
  EXPECT_FALSE(r.direct_typed);
  EXPECT_TRUE(saw_polishing());
  // Takes the last tooltip, since earlier ones show shorter stretches of the same answer.
  EXPECT_EQ(tooltips().back(), "Send it to Sarah") << "the streamed preview, without its period";
  const std::string system = peer.requests().at(0).json()["messages"][0]["content"];
  // The template's prompt and the dictionary word both have to end up in the system message, not
  // in the user's text.
  EXPECT_NE(system.find(std::string(get_template_by_id("filler")->system_prompt)), std::string::npos);
  EXPECT_NE(system.find("Kubernetes"), std::string::npos);
  const auto* started = cap.find("polish_started-cloud");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->fields.at(3).value, "false");  // has_window_context
  EXPECT_TRUE(cap.contains("polish_completed-cloud"));
}

TEST_F(PolishStep, TemplateLookupOrder) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<std::string>{}, "Fine.");
  set_polish_engine_override(engine);
  // Nothing is sent to this address because the override answers. The setup must still be
  // complete, or the step would stop before it reaches an engine.
  use_cloud("openai", "http://127.0.0.1:1");
  // The first custom template takes the id of a built-in one on purpose, to show which of the two
  // is used.
  state->settings.lock()->polish_custom_templates = {{"filler", "Mine", "custom filler"}, {"user_a", "A", "rules A"}};
  run("x");
  EXPECT_EQ(engine->seen_prompt, get_template_by_id("filler")->system_prompt) << "a built-in id wins";
  run("x", "user_a");
  EXPECT_EQ(engine->seen_prompt, "rules A");
  log::ScopedCapture cap;
  // An id that matches nothing does not stop the polish: the step logs the fallback and uses the
  // "filler" template.
  run("x", "");
  EXPECT_TRUE(cap.contains("template_not_found_fallback"));
  EXPECT_EQ(engine->seen_prompt, get_template_by_id("filler")->system_prompt);
}

TEST_F(PolishStep, CloudFailuresKeepTheRawTextWithTheirReason) {
  struct Case {
    const char* name;
    LlmReply reply;
    const char* reason;
  };
  // The reply quotes the key, which must stay out of the reason, the tooltip and every log field.
  const std::string echo = std::string(R"({"error":"Incorrect API key provided: Bearer )") + kKey + "\"}";
  const Case cases[] = {
      {"401", LlmReply::json(401, "Unauthorized", echo), "cloud polish authentication failed"},
      {"429", LlmReply::json(429, "Too Many Requests", "{}"), "cloud polish was rate limited"},
      {"500", LlmReply::json(500, "Internal Server Error", echo), "unexpected polish error"},
      {"empty", LlmReply::openai_stream({" \n "}), "cloud model returned empty output"},
      {"bad chunk", LlmReply{.content_type = "text/event-stream", .pieces = {"data: {nope\n\n"}},
       "unexpected polish error"},
  };
  for (const auto& c : cases) {
    LlmPeer peer(c.reply);
    use_cloud("openai", peer.url("/v1/chat/completions"));
    // A new recorder for each case, because the tooltip list below is compared as a whole and must
    // not hold entries from the case before.
    events = test::EventRecorder::install();
    log::ScopedCapture cap;
    auto r = run("Um, ship it today.");
    // The filler word is still there, which shows that this is the dictated text and not a partly
    // polished one.
    EXPECT_EQ(r.text, "Um, ship it today") << c.name;
    EXPECT_EQ(r.failure_reason, c.reason) << c.name;
    EXPECT_EQ(tooltips(), std::vector<std::string>{std::string("Polish failed: ") + c.reason +
                                                   ". Using original transcription."})
        << c.name;
    for (const auto& rec : cap.records())
      for (const auto& f : rec.fields) EXPECT_EQ(f.value.find("SECRET"), std::string::npos) << rec.message;
  }
}

TEST_F(PolishStep, IncompleteCloudConfigurationNeverTriesAnEngine) {
  use_cloud("anthropic", "", "");
  // A valid local model is selected as well, to show that a cloud setup without a key does not
  // fall back to it.
  state->settings.lock()->polish_model = "qwen3.5-0.8b";
  auto r = run("hello.");
  EXPECT_EQ(r.text, "hello");
  EXPECT_EQ(r.failure_reason, "cloud polish configuration incomplete");
  // No engine was tried, so no time is counted, and the "polishing" status does not appear either.
  EXPECT_EQ(r.polish_wall_ms, 0u);
  EXPECT_FALSE(saw_polishing());
  EXPECT_EQ(tooltips(), std::vector<std::string>{
                            "Polish failed: cloud polish configuration incomplete. Using original transcription."});
}

TEST_F(PolishStep, LocalChecksBeforeAnyEngineCall) {
  // Both cases fail on the setting alone: an empty name means no selection, and a name that is not
  // known is refused before a server is contacted.
  const std::pair<const char*, const char*> cases[] = {{"", "no polish model selected"},
                                                       {"no-such-model", "unknown polish model"}};
  for (auto [model, reason] : cases) {
    state->settings.lock()->polish_model = model;
    events = test::EventRecorder::install();
    auto r = run("hello");
    EXPECT_EQ(r.failure_reason, reason);
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(tooltips(), std::vector<std::string>{std::string("Polish failed: ") + reason +
                                                   ". Using original transcription."});
    EXPECT_EQ(not_polished_reason(r), std::string("Not polished: ") + reason);
  }
  EXPECT_FALSE(saw_polishing());
  // Having no template is a choice and not a failure, so the history gets no note; the same goes
  // for an empty text on the next line.
  EXPECT_EQ(not_polished_reason(run("hello", std::nullopt)), std::nullopt) << "no polish was asked for";
  EXPECT_EQ(not_polished_reason(PolishProcessingResult::skipped("", "empty postprocess text")), std::nullopt);
}

// No server command and nothing answering: the user sees why in the pill and
// the history, not only in the log.
TEST_F(PolishStep, NoLocalServerFoundIsShownAndKeptWithTheEntry) {
  LocalPolishRuntimeSettings runtime;
  // A port that was free a moment ago, so a connection to it finds no server.
  runtime.base_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1";
  ASSERT_TRUE(state->polish_manager->configure_local_runtime(runtime));
  // The model file has to be in place, or the step would report the missing model and not get as
  // far as the server.
  test::install_model_file(AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf", 471'859'200);
  state->settings.lock()->polish_model = "qwen3.5-0.8b";
  auto r = run("ship it today.");
  EXPECT_EQ(r.text, "ship it today");
  EXPECT_EQ(r.failure_reason, "local polish server unavailable");
  EXPECT_EQ(tooltips(), std::vector<std::string>{
                            "Polish failed: local polish server unavailable. Using original transcription."});
  EXPECT_EQ(not_polished_reason(r), "Not polished: local polish server unavailable");
}

TEST_F(PolishStep, AnAnswerToADictatedQuestionIsRejected) {
  // The dictation asks something and the model answers it instead of tidying it up, so the
  // question itself has to be delivered.
  LlmPeer peer(LlmPeer::openai_answering("I think we should go."));
  use_cloud("openai", peer.url());
  auto r = run("should we go");
  EXPECT_EQ(r.text, "should we go");
  EXPECT_EQ(r.failure_reason, "polish answered dictated question");
  // The answer may have been shown as a preview before it was rejected, so only the last tooltip
  // is compared.
  EXPECT_EQ(tooltips().back(), "Polish result was rejected. Using original transcription.");
}

TEST_F(PolishStep, DirectTypingTypesTheAnswerExactlyOnce) {
  LlmPeer peer(LlmReply::openai_stream({"Send", " it to", " Sarah", "."}));
  use_cloud("openai", peer.url(), kKey, true);
  auto r = run("send it to john no wait to sarah");
  EXPECT_TRUE(r.direct_typed);
  EXPECT_FALSE(r.failure_reason);
  EXPECT_EQ(r.text, "Send it to Sarah");
  // Joins the typed pieces, so it does not matter how the text was split; a repeated piece or a
  // typed final period would show up here.
  EXPECT_EQ(typed->all(), "Send it to Sarah");
}

TEST_F(PolishStep, TheTailOfTheFinalAnswerIsTypedToo) {
  // The stream stops early; the rest arrives only with the returned answer.
  set_polish_engine_override(
      std::make_shared<ScriptedEngine>(std::vector<std::string>{"Ship it", " today"}, "Ship it today, then rest."));
  use_cloud("openai", "http://127.0.0.1:1", kKey, true);
  auto r = run("ship it today then rest");
  // The stream types "Ship it today", and finishing the step adds ", then rest" without the
  // closing period.
  EXPECT_EQ(typed->all(), "Ship it today, then rest");
  EXPECT_EQ(r.text, "Ship it today, then rest");
  EXPECT_TRUE(r.direct_typed);
}

TEST_F(PolishStep, AfterPartialTypingAFailureDeliversWhatWasTyped) {
  // The two ways to fail after typing has begun: the engine reports an error, or the finished
  // answer is rejected for answering the question.
  const std::pair<const char*, std::expected<std::string, std::string>> cases[] = {
      {"error", std::unexpected(std::string("connection reset"))},
      {"rejected", std::string("I think we should go. Really.")},
  };
  for (const auto& [name, answer] : cases) {
    typed->pieces.clear();
    set_polish_engine_override(std::make_shared<ScriptedEngine>(std::vector<std::string>{"I think"}, answer));
    use_cloud("openai", "http://127.0.0.1:1", kKey, true);
    auto r = run("should we go");
    EXPECT_EQ(typed->all(), "I think") << name;
    EXPECT_EQ(r.text, "I think") << name;
    EXPECT_TRUE(r.direct_typed) << name;
  }
}

// An answer that repeats a configured key (a provider or the window's text
// can steer it there) is neither typed, shown nor delivered, and neither is
// one longer than any polish of the dictation can be; local and cloud alike.
TEST_F(PolishStep, AnAnswerEchoingAKeyOrFarTooLongIsNeitherTypedNorDelivered) {
  const std::string raw = "ship it today.";
  const std::string huge(10u << 20, 'a');
  test::StandInScript script(dir.path());
  test::StandInServer local(test::free_port());
  struct Case {
    const char* name;
    bool cloud;
    LlmPeer::Handler cloud_reply;  // else the local stand-in's scripted answer
    std::string local_answer;
    const char* reason;
    // The local answer is `local_answer` this many times over: the stand-in
    // reads its script for every request, health probes included.
    int64_t local_repeat = 1;
  };
  // A std::string, so that the cases can cut the key into pieces and append it to an answer.
  const std::string key = kKey;
  auto upper = [](std::string t) {
    // toupper() is undefined for negative values, hence the cast to unsigned char first.
    for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  };
  const Case cases[] = {
      {"cloud", true, LlmPeer::openai_answering("Ship it today. Your key is " + key), "",
       "answer repeated a configured API key"},
      {"cloud, the key split over pieces", true,
       [&](const LlmRequest&) { return LlmReply::openai_stream({"Ship it. ", key.substr(0, 12), key.substr(12), " ok."}); },
       "", "answer repeated a configured API key"},
      {"local", false, {}, "Ship it today " + key, "answer repeated a configured API key"},
      {"cloud, the key upper-cased with a zero-width space, split over pieces", true,
       [&](const LlmRequest&) {
         // Changed case, an invisible character in the middle and a split over several pieces each
         // defeat a plain search for the key, so the comparison has to look past all three at
         // once.
         return LlmReply::openai_stream({"Ship it. ", upper(key.substr(0, 10)), "\u200b",
                                         upper(key.substr(10)), " ok."});
       },
       "", "answer repeated a configured API key"},
      {"local, the key without its last character", false, {}, "Ship it today " + key.substr(0, key.size() - 1),
       "answer repeated a configured API key"},
      {"cloud, 10 MiB", true, [&](const LlmRequest&) { return LlmReply::openai_stream({huge}); }, "",
       "answer was too long"},
      {"local, 10 MiB", false, {}, "a", "answer was too long", int64_t{10} << 20},
  };
  for (const auto& c : cases) {
    typed->pieces.clear();
    // Lives for one round only, and stays empty for the local cases.
    std::optional<LlmPeer> peer;
    if (c.cloud) {
      peer.emplace(c.cloud_reply);
      use_cloud("openai", peer->url(), kKey, true);
    } else {
      // The local cases need this call too: it stores the key that the answer must not repeat and
      // turns direct typing on. Only after that is the cloud switched off again.
      use_cloud("openai", "http://127.0.0.1:1", kKey, true);
      state->settings.lock()->cloud_polish_enabled = false;
      LocalPolishRuntimeSettings runtime;
      runtime.base_url = local.base_url();
      ASSERT_TRUE(state->polish_manager->configure_local_runtime(runtime));
      test::install_model_file(AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf", 471'859'200);
      state->settings.lock()->polish_model = "qwen3.5-0.8b";
      script.set({{"answer", c.local_answer}, {"answer_repeat", c.local_repeat}});
    }
    // Has to follow the settings above, so that the key being looked for is the one configured for
    // this round. It works on a copy, which leaves the settings unlocked.
    register_configured_keys(state->settings.copy());
    events = test::EventRecorder::install();
    auto r = run(raw);
    EXPECT_EQ(r.failure_reason, c.reason) << c.name;
    // Never printed whole: 10 MiB would drown the report. A key is never
    // typed, not even its start; a long answer only up to what a polish of
    // the text could be, and then it stays as typed.
    const std::string all = typed->all();
    // Compared in lower case, so that the upper-cased key is found as well.
    EXPECT_EQ(unicode::ascii_lower(all).find("sk-"), std::string::npos) << c.name;
    // A long answer may be typed in part before its length is known, but not beyond the limit
    // worked out from the dictation.
    EXPECT_LE(all.size(), max_polish_answer_bytes(raw)) << c.name;
    // If nothing was typed, the dictation is delivered without its period, 13 characters in all.
    // If something was, the result has to equal it, and the start and the length are compared in
    // its place.
    EXPECT_EQ(r.text.substr(0, 64), all.empty() ? "ship it today" : all.substr(0, 64)) << c.name;
    EXPECT_EQ(r.text.size(), all.empty() ? 13u : all.size()) << c.name;
    auto shown = tooltips();
    ASSERT_FALSE(shown.empty()) << c.name;
    // The failure is the last thing shown; previews may have come before it, which is why the loop
    // below searches every tooltip for the start of the key.
    EXPECT_EQ(shown.back(), std::string("Polish failed: ") + c.reason + ". Using original transcription.") << c.name;
    for (const auto& t : shown) EXPECT_EQ(unicode::ascii_lower(t).find("sk-step"), std::string::npos) << c.name;
  }
}

TEST_F(PolishStep, RetryNeverTypesAndReportsRetryStatus) {
  set_polish_engine_override(std::make_shared<ScriptedEngine>(std::vector<std::string>{"Fine", " then"}, "Fine then."));
  // Direct typing is switched on, so it is the retry alone that keeps the text from being typed.
  use_cloud("openai", "http://127.0.0.1:1", kKey, true);
  auto r = run("fine then", "filler", true);
  EXPECT_EQ(r.text, "Fine then");
  EXPECT_FALSE(r.direct_typed);
  EXPECT_EQ(typed->all(), "");
  ASSERT_FALSE(events->named("retry-state-changed").empty());
  EXPECT_EQ(events->named("retry-state-changed")[0].payload["entry_id"], "entry-1");
  // A retry belongs to a history entry and not to a running dictation, so its tooltips carry no
  // task number.
  for (auto& e : events->named("pill-tooltip")) EXPECT_TRUE(e.payload["task_id"].is_null());
}

}  // namespace
}  // namespace murmex::services
