/*
 * Pins down the rules around a polish: the time limit for the local model, when an answer is
 * rejected, how an error text becomes a reason for the user, and what a preview may show or type.
 * The first tests call plain functions with tables of inputs. The Preview fixture builds an
 * application state with a recording injector and event sink, obtains a preview callback from a
 * processing target, and feeds it the text so far, as an engine would. What was typed and which
 * tooltips appeared are then compared separately, because a preview can be shown without being
 * typed.
 */
#include <gtest/gtest.h>

#include "services/polish_outcome.h"
#include "services/processing_target.h"
#include "state/app_state.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"
#include "text_injector/injector.h"
#include "utils/paths.h"

namespace murmex::services {
namespace {

TEST(PolishRules, LocalTimeLimitCountsCharacters) {
  // Up to 500 characters get 20 seconds, and each started 800 after that adds 10, up to 60: 1300
  // gives 30, 1301 gives 40, and 10000 stays at 60.
  const std::pair<size_t, int> cases[] = {{500, 20}, {501, 30}, {1300, 30}, {1301, 40}, {2900, 50}, {2901, 60},
                                          {10000, 60}};
  for (auto [n, s] : cases) EXPECT_EQ(local_polish_timeout(std::string(n, 'a')).count(), s) << n;
  std::string han;
  for (int i = 0; i < 500; ++i) han += "字";  // 1500 bytes, 500 characters
  // Counted in bytes, these 1500 would fall into the 40 second step.
  EXPECT_EQ(local_polish_timeout(han).count(), 20);
}

TEST(PolishRules, AnAnswerUnderAMillisecondStillCountsAsPolished) {
  PolishResult fast;
  fast.text = "Hello, world.";
  fast.duration_ms = 0;
  auto r = PolishProcessingResult::from_polish_result(fast, 0, 0, false);
  EXPECT_EQ(r.text, "Hello, world");
  // A polish_ms of 0 would look as if no polish had taken place, so a duration of 0 is raised
  // while 42 below is kept as it is.
  EXPECT_GT(r.polish_ms, 0u);
  fast.duration_ms = 42;
  EXPECT_EQ(PolishProcessingResult::from_polish_result(fast, 0, 0, false).polish_ms, 42u);
}

TEST(PolishRules, QuestionAnswerRejection) {
  struct Case {
    const char* raw;
    const char* polished;
    bool reject;
  } cases[] = {
      {"we should go, I think", "We should go, I think.", true},
      {"这个方案能不能用", "可以用。", true},
      {"这个方案能不能用", "这个方案能不能用？", false},
      {"是不是这样", "，是的", true},
      {"show me the report", "Show me the report.", false},
      {"show me the report", "I believe it is ready.", true},
      {"ship it today", "I think we ship it today.", false},
      {"is it ready?", "It is ready.", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_reject_question_answer_polish(c.raw, c.polished), c.reject) << c.raw << " -> " << c.polished;
}

TEST(PolishRules, FailureClassification) {
  const std::pair<const char*, const char*> cases[] = {
      {"Connection timed out", "cloud polish timed out"},
      {"context window exceeded", "model could not be loaded, likely low memory"},
      {"Local polish timed out after 20s (model=x)", "local polish timed out"},
      {"Model file appears incomplete: 3MB", "model download looks incomplete"},
      {"Model not found: x.gguf", "model file is missing"},
      {"API error (401 Unauthorized)", "cloud polish authentication failed"},
      {"API error (429 Too Many Requests)", "cloud polish was rate limited"},
      {"Local polish server unavailable (model=m, url=u): refused", "local polish server unavailable"},
      {"DNS lookup failed", "cloud polish network failed"},
      // A port is no status.
      {"HTTP request failed (url=http://127.0.0.1:8401/v1): Failed to connect to 127.0.0.1 port 8401: Connection refused",
       "cloud polish network failed"},
      {"HTTP request failed (url=http://127.0.0.1:14290/v1): Failed to connect to 127.0.0.1 port 14290: Connection refused",
       "cloud polish network failed"},
      {"", "unexpected polish error"},
  };
  // Both port rows contain the digits of a status, 401 in 8401 and 429 in 14290, and must still be
  // classified as network failures.
  for (auto [error, reason] : cases) EXPECT_EQ(classify_polish_failure_reason(error), reason) << error;
}

TEST(PolishRules, PreviewSanitising) {
  // An empty optional means there is nothing to show yet. Reasoning is hidden until its closing
  // tag arrives, and only the first closing tag counts: a later one stays in the text, as do other
  // tags.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  Hello  ", "Hello"},
      {" \n ", std::nullopt},
      {"<think>still reasoning", std::nullopt},
      {"<think>done</think>  \n", std::nullopt},
      {"<think>a</think> Answer </think> b", "Answer </think> b"},
      {"Plain <b>text</b>", "Plain <b>text</b>"},
  };
  for (const auto& [text, out] : cases) EXPECT_EQ(sanitize_polish_preview_text(text), out) << text;
}

class Preview : public ::testing::Test {
 protected:
  class Capture : public text_injector::TextInjector {
   public:
    explicit Capture(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
    void insert(std::string_view text) override { out_->emplace_back(text); }

   private:
    // Shared with the fixture, because the injector belongs to whoever called the factory and may
    // be gone when the test reads the list.
    std::shared_ptr<std::vector<std::string>> out_;
  };
  void SetUp() override {
    AppPaths::reset_for_tests();
    state = AppState::create();
    state->settings.lock()->polish_stream_direct_typing_enabled = true;
    events = test::EventRecorder::install();
    // The factory is global, so it captures a copy of the pointer and not the fixture itself;
    // TearDown removes it again.
    text_injector::set_injector_factory([t = typed] { return std::make_unique<Capture>(t); });
    task_id = state->next_task_id();
  }
  void TearDown() override {
    text_injector::set_injector_factory(nullptr);
    events::set_sink(nullptr);
    AppPaths::reset_for_tests();
  }
  static void send(const PolishPreviewHandle& h, std::string text, bool final = false) {
    (*h.callback)(PolishPreviewUpdate{std::move(text), "", final});
  }
  std::vector<std::string> tooltips() {
    std::vector<std::string> out;
    for (auto& e : events->named("pill-tooltip")) out.push_back(e.payload["message"].get<std::string>());
    return out;
  }
  test::TempDir dir;
  // Must be declared after `dir`, whose path it uses, and is therefore destroyed before the
  // directory is.
  test::ScopedHome home{dir.path()};
  std::shared_ptr<AppState> state;
  std::shared_ptr<test::EventRecorder> events;
  std::shared_ptr<std::vector<std::string>> typed = std::make_shared<std::vector<std::string>>();
  uint64_t task_id = 0;
};

TEST_F(Preview, TypesGrowingTextHoldingBackAFinalPeriod) {
  auto h = ProcessingEventTarget::recording(state).polish_preview_callback(task_id);
  send(h, "<think>hmm");
  send(h, "<think>hmm</think>Hello.");
  send(h, "<think>hmm</think>Hello. World");
  send(h, "<think>hmm</think>Hello. World and more", true);
  // The period after "Hello" is held back, as it might be the last one, and typed only once "
  // World" follows it. The update marked final adds nothing here; its remainder is left to
  // complete().
  EXPECT_EQ(*typed, (std::vector<std::string>{"Hello", ". World"}));
  EXPECT_EQ(tooltips(), (std::vector<std::string>{"Polishing...", "Hello", "Hello. World", "Hello. World and more"}));
  EXPECT_TRUE(h.direct_typed->load());
  // complete() types what is still missing, " and more", and returns the text without its final
  // period.
  EXPECT_EQ(h.complete("<think>hmm</think>Hello. World and more."), "Hello. World and more");
  EXPECT_EQ(typed->back(), " and more");
  send(h, "<think>hmm</think>Hello. World and more, later");
  EXPECT_EQ(typed->size(), 3u) << "nothing is typed once the step is done";
}

TEST_F(Preview, OvertakenCancelledAndRetriedTasksOnlyShowTooltips) {
  auto h = ProcessingEventTarget::recording(state).polish_preview_callback(task_id);
  state->next_task_id();  // a newer dictation
  send(h, "Hello");
  // Uses the current task number, so it is the retry itself, and not a newer task, that prevents
  // typing.
  auto retry = ProcessingEventTarget::retry(state, "e1").polish_preview_callback(state->task_counter.load());
  send(retry, "Hello again");
  EXPECT_TRUE(typed->empty());
  auto all = events->named("pill-tooltip");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload["task_id"], task_id);
  EXPECT_TRUE(all[1].payload["task_id"].is_null());
}

TEST_F(Preview, LongPreviewsAreShortenedAndBlankReasonsRead) {
  auto target = ProcessingEventTarget::recording(state);
  state->settings.lock()->polish_stream_direct_typing_enabled = false;
  auto h = target.polish_preview_callback(task_id);
  send(h, std::string(220, 'a'));
  // 220 characters are shown in full. One more, and the preview is cut to 220 with three dots
  // added.
  send(h, std::string(221, 'b'));
  // A blank reason would leave a gap in the sentence, so the tooltip falls back to a version
  // without one.
  target.emit_polish_error_tooltip(task_id, "  ");
  auto t = tooltips();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], std::string(220, 'a'));
  EXPECT_EQ(t[1], std::string(220, 'b') + "...");
  EXPECT_EQ(t[2], "Polish failed. Using original transcription.");
  EXPECT_TRUE(typed->empty());
}

}  // namespace
}  // namespace murmex::services
