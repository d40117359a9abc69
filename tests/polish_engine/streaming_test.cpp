/*
 * Checks the reader that turns an OpenAI-style event stream into an answer, preview updates and
 * timings. Bytes go in through feed in pieces of any size, which may cut lines anywhere, and
 * finish closes the read, sends the final update and returns the whole text. The helper read
 * drives this sequence and keeps what came out, so the tests differ mainly in the body they
 * supply.
 */
#include "polish_engine/streaming.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace murmex {
namespace {

using Json = nlohmann::json;

// The line has no ending, so each test can add its own or leave it out.
std::string data(const std::string& piece) {
  return "data: " + Json{{"choices", Json::array({{{"delta", {{"content", piece}}}}})}}.dump();
}

struct Collected {
  std::expected<StreamedAnswer, std::string> answer;
  std::vector<PolishPreviewUpdate> updates;
};

// Feeds the body in chunks of `step` bytes (splitting lines anywhere).
Collected read(const std::string& body, size_t step = 7) {
  Collected c;
  // The callback writes into c by reference, so updates sent before an error are kept too.
  OpenAiStreamReader reader("polish:qwen", make_preview_callback([&](PolishPreviewUpdate u) { c.updates.push_back(u); }));
  for (size_t i = 0; i < body.size(); i += step) {
    if (auto r = reader.feed(std::string_view(body).substr(i, step)); !r) {
      // The first error ends the run, and finish is not called after it.
      c.answer = std::unexpected(r.error());
      return c;
    }
  }
  c.answer = reader.finish();
  return c;
}

TEST(OpenAiStream, FramingVariantsGiveTheSameText) {
  const std::string clean = data("Hel") + "\n\n" + data("lo") + "\n\ndata: [DONE]\n\n";
  const std::string variants[] = {
      clean,
      data("Hel") + "\r\n\r\n" + data("lo") + "\r\n",                           // CR LF
      data("Hel") + "\n" + data("lo"),                                          // last line without line feed
      ": keep-alive\n" + data("Hel") + "\n: ping\nevent: x\n\n" + data("lo"),  // comments, other fields
      data("Hel") + "\ndata: [DONE]\n" + data("lo") + "\n",                     // [DONE] does not end the read
      data("Hel") + "\ndata: {\"choices\":[]}\ndata:   \n" + data("lo") + "\n",
  };
  for (const auto& body : variants) {
    // One byte at a time splits even a CR LF pair, while 4096 is longer than the bodies here and
    // gives a single feed.
    for (size_t step : {1u, 7u, 4096u}) {
      auto c = read(body, step);
      ASSERT_TRUE(c.answer) << c.answer.error();
      EXPECT_EQ(c.answer->text, "Hello") << body;
      // There are two pieces and one closing update, so empty choices, blank data and comments add
      // none. The closing update repeats the full text with an empty delta.
      ASSERT_EQ(c.updates.size(), 3u);
      EXPECT_EQ(c.updates[0].text, "Hel");
      EXPECT_EQ(c.updates[1].text, "Hello");
      EXPECT_EQ(c.updates[1].delta, "lo");
      EXPECT_FALSE(c.updates[1].is_final);
      EXPECT_TRUE(c.updates[2].is_final);
      EXPECT_EQ(c.updates[2].delta, "");
      EXPECT_EQ(c.updates[2].text, "Hello");
      EXPECT_TRUE(c.answer->time_to_first_token_ms);
    }
  }
}

TEST(OpenAiStream, MessageContentAndEmptyStream) {
  auto c = read("data: {\"choices\":[{\"message\":{\"content\":\"whole\"}}]}\n");
  ASSERT_TRUE(c.answer);
  EXPECT_EQ(c.answer->text, "whole");
  auto empty = read("data: [DONE]\n");
  ASSERT_TRUE(empty.answer);
  EXPECT_EQ(empty.answer->text, "");
  // With no text there is no first token, so the time is absent rather than 0, yet the final
  // update is still sent.
  EXPECT_FALSE(empty.answer->time_to_first_token_ms);
  ASSERT_EQ(empty.updates.size(), 1u);
  EXPECT_TRUE(empty.updates[0].is_final);
}

TEST(OpenAiStream, Errors) {
  struct Case {
    std::string body, error_prefix;
  };
  // A good piece before the bad line does not rescue the answer. A wrong type, such as a number as
  // content or an object as choices, counts as a parse failure, and the bytes ff and fe cannot
  // occur in UTF-8.
  const Case cases[] = {
      {data("a") + "\ndata: {not json\n", "Failed to parse OpenAI stream chunk: "},
      {"data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n", "Failed to parse OpenAI stream chunk: "},
      {"data: {\"choices\":{}}\n", "Failed to parse OpenAI stream chunk: "},
      {"data: \xff\xfe\n", "polish:qwen streaming response was not valid UTF-8: "},
  };
  for (const auto& c : cases) {
    auto r = read(c.body);
    ASSERT_FALSE(r.answer) << c.body;
    EXPECT_TRUE(r.answer.error().starts_with(c.error_prefix)) << r.answer.error();
  }
  // The reader also takes a null callback.
  OpenAiStreamReader reader("polish:glm", nullptr);
  EXPECT_EQ(reader.read_failed("boom"), "polish:glm streaming response read failed: boom");
}

TEST(OpenAiStream, TimingsFirstReportWinsAndChoicelessChunksAreIgnored) {
  // The first chunk has no choices, so its 99 is dropped. The second gives 12.6, rounded to 13,
  // and 90 from murmex_timings. The third comes too late to replace either with 1 or 100.
  const std::string body =
      "data: {\"choices\":[],\"timings\":{\"prompt_ms\":99}}\n" +
      std::string("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"timings\":{\"prompt_ms\":12.6},"
                  "\"murmex_timings\":{\"inference_ms\":90,\"model_load_ms\":40}}\n") +
      "data: {\"choices\":[{\"delta\":{}}],\"timings\":{\"prompt_ms\":1,\"predicted_ms\":100}}\n";
  auto c = read(body);
  ASSERT_TRUE(c.answer);
  EXPECT_EQ(c.answer->timings.prefill_ms, 13u);
  EXPECT_EQ(c.answer->timings.inference_ms, 90u);
  EXPECT_EQ(c.answer->timings.model_load_ms, 40u);
  EXPECT_FALSE(c.answer->timings.context_create_ms);
}

TEST(OpenAiStream, TimingValues) {
  struct Case {
    const char* json;
    std::optional<uint64_t> prefill;
  };
  // Halves round up, so 2.5 gives 3. A negative number or a string gives no value, and the reader
  // does not go on to a later key: with prefill_ms at -1, the prompt_ms of 5 is not used.
  const Case cases[] = {
      {R"({"prompt_ms":12.6})", 13},        {R"({"prompt_ms":2.5})", 3},
      {R"({"prefill_ms":-1,"prompt_ms":5})", std::nullopt},  // the first present key decides
      {R"({"prefill_ms":"7"})", std::nullopt}, {R"({"prompt_eval_ms":7})", 7},
      {R"({})", std::nullopt},              {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = Json::parse(c.json);
    EXPECT_EQ(PolishRuntimeTimings::from_value(&value).prefill_ms, c.prefill) << c.json;
  }
  // The two sources are merged field by field and the first one wins: inference_ms stays 100
  // instead of 90, while model_load_ms is filled in from the second.
  Json timings = {{"inference_ms", 100}}, ours = {{"inference_ms", 90}, {"model_load_ms", 40}};
  auto t = PolishRuntimeTimings::from_response_parts(&timings, &ours);
  EXPECT_EQ(t.inference_ms, 100u);
  EXPECT_EQ(t.model_load_ms, 40u);
  EXPECT_EQ(PolishRuntimeTimings::from_value(nullptr), PolishRuntimeTimings{});
}

}  // namespace
}  // namespace murmex
