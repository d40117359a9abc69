// Wire formats of the cloud recognizers, built and read without a network.
#include <gtest/gtest.h>

#include "stt_engine/cloud/aliyun_stream.h"
#include "stt_engine/cloud/elevenlabs.h"
#include "stt_engine/cloud/stream_common.h"
#include "stt_engine/cloud/volcengine_protocol.h"
#include "stt_engine/cloud/ws_client.h"

namespace murmex::cloud {
namespace {

using namespace volcengine;
using json = nlohmann::json;

// Taking int values lets a test write 0xfe without a narrowing error. Appending character by
// character keeps zero bytes, which a C string literal passed to std::string would cut off.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// After four header bytes comes the payload size as four bytes, high byte first, whereas the
// samples go out low byte first: three samples make size 6, and -2 becomes fe ff. The last frame
// differs in its second byte and carries no audio.
TEST(VolcengineFrames, ClientFramesByteForByte) {
  EXPECT_EQ(build_full_client_request("{}"), bytes({0x11, 0x10, 0x10, 0x00, 0, 0, 0, 2, '{', '}'}));
  const int16_t samples[] = {1, -2, 0x1234};
  EXPECT_EQ(build_audio_request(samples, false),
            bytes({0x11, 0x20, 0x00, 0x00, 0, 0, 0, 6, 0x01, 0x00, 0xfe, 0xff, 0x34, 0x12}));
  EXPECT_EQ(build_audio_request({}, true), bytes({0x11, 0x22, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(build_last_audio_request(), bytes({0x11, 0x22, 0, 0, 0, 0, 0, 0}));
}

// The size sits at offset 4, or at offset 8 when a sequence number comes first. In the sequence
// case the 1 at offset 4 would also fit as a size, since nine bytes follow it, so taking the first
// size that fits would return the wrong payload. A size of 9 fits at neither offset, so that frame
// is refused; bytes after the stated size are cut off.
TEST(VolcengineFrames, ServerFrameSizeCandidates) {
  const std::string five = "{abcd";
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> payload;
    bool last;
  } cases[] = {
      {"too short", bytes({0x11, 0x90, 0x10, 0, 0, 0, 0}), std::nullopt, false},
      {"header beyond end", bytes({0x1f, 0x90, 0x10, 0, 0, 0, 0, 0}), std::nullopt, false},
      {"plain size", bytes({0x11, 0x90, 0x10, 0, 0, 0, 0, 5}) + five, five, false},
      {"trailing bytes", bytes({0x11, 0x90, 0x10, 0, 0, 0, 0, 5}) + five + "xyz", five, false},
      {"sequence number", bytes({0x11, 0x91, 0x10, 0, 0, 0, 0, 1, 0, 0, 0, 5}) + five, five, false},
      {"last with sequence", bytes({0x11, 0x93, 0x10, 0, 0, 0, 0, 7, 0, 0, 0, 5}) + five, five, true},
      {"empty payload", bytes({0x11, 0x90, 0x10, 0, 0, 0, 0, 0}), std::string(), false},
      {"size lies at both", bytes({0x11, 0x91, 0x10, 0, 0, 0, 0, 9, 0, 0, 0, 9}) + "ab", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto f = parse_server_frame(c.message);
    // An empty payload is a valid frame and differs from a refused one, so presence is compared
    // before content. For refused frames the loop moves on, and their "last" column is not looked
    // at.
    ASSERT_EQ(f.has_value(), c.payload.has_value()) << c.name;
    if (!f) continue;
    EXPECT_EQ(std::string(f->payload), *c.payload) << c.name;
    EXPECT_EQ(f->last, c.last) << c.name;
  }
}

// The result may come as an array or as a bare object. The first input marks its first utterance
// definite but has an empty last one, and a missing flag there reads as false.
TEST(VolcengineFrames, RecognitionResult) {
  auto r = parse_recognition_result(json::parse(R"({"result":[{"text":"hi","utterances":[{"definite":true},{}]}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "hi");
  EXPECT_FALSE(r->definite) << "only the last utterance counts";
  r = parse_recognition_result(json::parse(R"({"result":{"text":"ok","utterances":[{"definite":true}]}})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->definite);
  // An empty array, a text that is not a string and a missing "result" key each give no value
  // instead of an empty text.
  EXPECT_FALSE(parse_recognition_result(json::parse(R"({"result":[]})")));
  EXPECT_FALSE(parse_recognition_result(json::parse(R"({"result":{"text":5}})")));
  EXPECT_FALSE(parse_recognition_result(json::parse(R"({"other":1})")));
}

TEST(VolcengineRequest, JsonAndCorpusContext) {
  // The full string can be compared because nlohmann's default object keeps its keys sorted. With
  // no language and no context, both keys are left out rather than sent empty.
  EXPECT_EQ(build_request_json("", VolcengineMode::NoStream, ""),
            R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},"request":{"enable_ddc":false,"enable_itn":true,"enable_punc":true,"model_name":"bigmodel","result_type":"full"},"user":{"uid":"murmex_user"}})");
  auto with_lang = json::parse(build_request_json("en", VolcengineMode::NoStream, "ctx"));
  EXPECT_EQ(with_lang["audio"]["language"], "en");
  EXPECT_EQ(with_lang["request"]["corpus"]["context"], "ctx");
  // The language is sent in NoStream mode but left out in Standard mode, even when one is
  // configured.
  EXPECT_FALSE(json::parse(build_request_json("en", VolcengineMode::Standard, ""))["audio"].contains("language"));

  SttContext c;
  c.terminology = "alpha, beta;gamma";
  c.context_text = "hello";
  // Terminology is split at commas and semicolons and trimmed into one hotword per term. Domain
  // and subdomain, when present, form an entry ahead of the free text, as the next case shows.
  EXPECT_EQ(build_corpus_context(c),
            R"({"context_data":[{"text":"hello"}],"context_type":"dialog_ctx","hotwords":[{"word":"alpha"},{"word":"beta"},{"word":"gamma"}]})");
  SttContext d;
  d.domain = "medical";
  d.subdomain = "radiology";
  d.context_text = "x";
  EXPECT_EQ(build_corpus_context(d),
            R"({"context_data":[{"text":"medical-radiology领域专业术语识别"},{"text":"x"}],"context_type":"dialog_ctx"})");
  SttContext empty;
  empty.domain = "general";
  empty.terminology = " ,、; ";
  // The domain "general" adds nothing, and a terminology made of separators, full-width ones
  // included, yields no words. The outcome is an empty string, which build_request_json takes as
  // no corpus.
  EXPECT_EQ(build_corpus_context(empty), "");
}

TEST(VolcengineInterpreter, CallsBackChangesAndStopsAtLastPackage) {
  std::vector<PartialResult> seen;
  auto cb = std::make_shared<std::function<void(PartialResult)>>([&](PartialResult p) { seen.push_back(p); });
  ResultInterpreter in(cb);
  // Builds a server frame around the payload. The size is written into the last of its four bytes
  // alone, so payloads must stay under 256 bytes.
  auto frame = [](const std::string& payload, bool last) {
    std::string f = bytes({0x11, last ? 0x92 : 0x90, 0x10, 0});
    f += bytes({0, 0, 0, static_cast<int>(payload.size())});
    return f + payload;
  };
  const std::string empty = R"({"result":{"text":""}})", a = R"({"result":{"text":"a"}})";
  // An empty first text causes no callback. The first "a" is reported, its repeat is not, and a
  // payload that is not JSON is passed over without ending the stream. The last package is
  // reported although its text is unchanged, so the caller always gets a final result here.
  EXPECT_EQ(in.on_binary(frame(empty, false)), ResultInterpreter::Step::Continue);
  EXPECT_EQ(in.on_binary(frame(a, false)), ResultInterpreter::Step::Continue);
  EXPECT_EQ(in.on_binary(frame(a, false)), ResultInterpreter::Step::Continue);
  EXPECT_EQ(in.on_binary(frame("not json", false)), ResultInterpreter::Step::Continue);
  EXPECT_EQ(in.on_binary(frame(a, true)), ResultInterpreter::Step::Stop);
  ASSERT_EQ(seen.size(), 2u) << "an unchanged text is passed on only as the last package";
  EXPECT_FALSE(seen[0].is_final);
  EXPECT_TRUE(seen[1].is_final);
  EXPECT_EQ(in.final_text(), "a");

  ResultInterpreter err(cb);
  // The error frame's payload is not valid UTF-8. It must still stop the stream and set the server
  // error, with no final text.
  std::string bad = bytes({0x11, 0xf0, 0x10, 0, 0, 0, 0, 2, 0xff, 0xfe});
  EXPECT_EQ(err.on_binary(bad), ResultInterpreter::Step::Stop);
  EXPECT_TRUE(err.server_error());
  EXPECT_FALSE(err.final_text());
}

TEST(ElevenLabsWire, UrlPreviousTextAndMessages) {
  CloudSttConfig c;
  c.base_url = "wss://h/x";
  EXPECT_EQ(elevenlabs_url(c, ""), "wss://h/x?audio_format=pcm_16000");
  c.model = "scribe&v2 #x";
  // Escaping keeps the model one value: a raw "&" would start a new parameter and a raw "#" would
  // cut the rest off as a fragment. Empty language and model are left out of the URL.
  EXPECT_EQ(elevenlabs_url(c, "en"), "wss://h/x?audio_format=pcm_16000&language_code=en&model_id=scribe%26v2%20%23x")
      << "settings values cannot add query parameters";
  EXPECT_EQ(primary_language(std::string("en-US")), "en");
  EXPECT_EQ(primary_language(std::string("auto")), "");
  EXPECT_EQ(primary_language(std::nullopt), "");

  SttContext ctx;
  EXPECT_FALSE(build_previous_text(ctx));
  ctx.terminology = "T";
  ctx.domain = "D";
  ctx.subdomain = "general";
  // The subdomain "general" is dropped, and the parts are joined by a full stop and a blank. A
  // specific subdomain goes in brackets after its domain, and the free text comes last.
  EXPECT_EQ(build_previous_text(ctx), "Terminology: T. Domain: D");
  ctx.subdomain = "S";
  ctx.context_text = "free";
  EXPECT_EQ(build_previous_text(ctx), "Terminology: T. Domain: D (S). free");

  const int16_t s[] = {1};
  // The sample 1 is the two bytes 01 00, which is "AQA=" in base64.
  EXPECT_EQ(elevenlabs_audio_message(s, std::nullopt),
            R"({"audio_base_64":"AQA=","commit":false,"message_type":"input_audio_chunk","sample_rate":16000})");
  EXPECT_EQ(elevenlabs_commit_message(),
            R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(AliyunWire, ModelErrorsAndSessionUpdate) {
  EXPECT_EQ(resolve_realtime_model(""), "qwen3-asr-flash-realtime");
  // An empty setting and this model name are both replaced by the default realtime model; an
  // unknown name is passed on as it stands.
  EXPECT_EQ(resolve_realtime_model("qwen3.5-omni-plus-realtime"), "qwen3-asr-flash-realtime");
  EXPECT_EQ(resolve_realtime_model("other"), "other");
  EXPECT_TRUE(mentions_http_status("HTTP error: 404 Not Found", 404));
  // The status must stand as a number of its own: 4040 contains 404 but does not match.
  EXPECT_FALSE(mentions_http_status("port 4040", 404));
  EXPECT_TRUE(is_non_retryable_realtime_connect_error("HTTP error: 422 Unprocessable"));
  EXPECT_FALSE(is_non_retryable_realtime_connect_error("HTTP error: 503 Service Unavailable"));

  EXPECT_EQ(realtime_error_message(json::parse(R"({"code":"model_not_found","type":"t","message":"m"})"), "mdl"),
            "Aliyun Realtime model not found.\n\nThe specified model 'mdl' may not be available or you may not have "
            "access.\nContact AliYun support if you believe this is an error.\n\nTechnical details: m");
  // An error code without a special text gives no value, leaving the caller to word the message.
  EXPECT_FALSE(realtime_error_message(json::parse(R"({"code":"x","message":"m"})"), "mdl"));

  auto update = json::parse(aliyun_session_update("zh"));
  EXPECT_EQ(update["session"]["input_audio_transcription"]["language"], "zh");
  EXPECT_TRUE(update["session"]["turn_detection"].is_null());
  EXPECT_TRUE(json::parse(aliyun_session_update(""))["session"]["input_audio_transcription"].empty());
  // Two bytes need one padding character to fill the group of four, three bytes need none.
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
}

// The fragment is dropped from the target while the query stays, and a URL without a path asks for
// "/". The refused inputs are a wrong scheme, no host, a port above 65535, user information, a
// blank, and a line break.
TEST(WsUrl, ParsesAndRefusesMalformedInput) {
  auto u = parse_ws_url("wss://example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->target, "/a/b?x=1");
  EXPECT_EQ(parse_ws_url("ws://h")->target, "/");
  for (const char* bad : {"https://h/", "wss://", "wss://h:99999/", "wss://u@h/", "wss://h/a b", "wss://h/\r\nX: y"})
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
  // The return value is the complaint, so a value means the header was refused and no value means
  // it may be sent.
  EXPECT_TRUE(check_header("X-Api-Access-Key", "tok\r\nX-Injected: 1").has_value());
  EXPECT_FALSE(check_header("xi-api-key", "abc").has_value());
}

}  // namespace
}  // namespace murmex::cloud
