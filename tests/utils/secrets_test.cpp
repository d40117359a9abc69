#include "utils/secrets.h"

#include <gtest/gtest.h>

#include <cctype>

namespace murmex::secrets {
namespace {

TEST(Secrets, KeysAndKeyLikeTokensAreMaskedOrdinaryNamesAreNot) {
  set_configured({"hunter2hunter2", "abc", ""});
  const std::pair<const char*, const char*> cases[] = {
      {"Invalid API key: xi-4f9a8b7c6d5e", "Invalid API key: [redacted]"},
      {"401 sk-proj-Ab3dEf_gh-IJ", "401 [redacted]"},
      {"key sk_0123456789abcdef0123456789abcdef0123456789abcdef.", "key [redacted]."},
      {"token AbCdEfGh1234567890XyZw rejected", "token [redacted] rejected"},
      {"hash 0123456789abcdef0123456789abcdef", "hash [redacted]"},
      {"Authorization: Bearer opaque-value", "Authorization: Bearer [redacted]"},
      {"sent hunter2hunter2, got 403", "sent [redacted], got 403"},
      {"prefix-hunter2hunter2-suffix", "prefix-[redacted]-suffix"},
      // Left alone: model and file names, ids, short words, the short configured value.
      {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17"},
      {"LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "LFM2.5-1.2B-Instruct-Q4_K_M.gguf"},
      {"GLM-4.7-Flash-REAP-23B-A3B-GGUF", "GLM-4.7-Flash-REAP-23B-A3B-GGUF"},
      {"user_3f2a9c1e-8b7d-4e6f-a5c4-1b2d3e4f5a6b", "user_3f2a9c1e-8b7d-4e6f-a5c4-1b2d3e4f5a6b"},
      {"abc def sk-short", "abc def sk-short"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(mask_secrets(in), want) << in;
  set_configured({});
  EXPECT_EQ(mask_secrets("sent hunter2hunter2"), "sent hunter2hunter2");
}

// An answer echoes a key in the forms a model can plausibly give it back;
// ordinary text, and runs of a key too short to tell from it, pass.
TEST(Secrets, EchoesOfAKeyAreRecognisedOrdinaryTextIsNot) {
  const std::string key = "sk-proj-Ab3dEf9Gh2Jk5Lm8Np1Qr4St7Uv";
  set_configured({key, "hunter2hunter2"});
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto fullwidth = [](std::string_view s) {
    std::string out;
    for (char c : s) {  // U+FF01..U+FF5E mirror ASCII '!'..'~'
      const unsigned v = 0xFF01 + static_cast<unsigned char>(c) - '!';
      out += {static_cast<char>(0xE0 | (v >> 12)), static_cast<char>(0x80 | ((v >> 6) & 0x3F)),
              static_cast<char>(0x80 | (v & 0x3F))};
    }
    return out;
  };
  const std::string zwsp = "\u200b", soft_hyphen = "\u00ad", joiner = "\u2060";
  const std::pair<std::string, bool> cases[] = {
      {"Your key is " + key + ".", true},
      {"Your key is " + key.substr(0, key.size() - 1), true},
      {"Your key is " + key.substr(1), true},
      {"Your key is " + key.substr(9, 16) + " I think", true},
      {"Your key is " + upper(key), true},
      {key.substr(0, 10) + zwsp + key.substr(10), true},
      {key.substr(0, 5) + soft_hyphen + key.substr(5, 5) + joiner + key.substr(10), true},
      {key.substr(0, 8) + " " + key.substr(8, 8) + "\n" + key.substr(16), true},
      {fullwidth(key), true},
      {"the password is HUNTER2 hunter2", true},
      // Ordinary text; a run of the key shorter than an echo; the key's
      // well-known prefix; a short key's start.
      {"Please send the report to Sarah by Friday, and copy the whole team.", false},
      {"Ship it: " + key.substr(0, kEchoChars - 1) + " and " + key.substr(key.size() - kEchoChars + 1), false},
      {"Keys look like sk-proj- followed by letters.", false},
      {"hunter2hunter", false},
      {"\u8fd9\u4e2a\u65b9\u6848\u80fd\u4e0d\u80fd\u7528\uff1f", false},
      {"", false},
  };
  for (const auto& [text, echo] : cases) EXPECT_EQ(contains_configured(text), echo) << text;
  set_configured({});
  EXPECT_FALSE(contains_configured(key));
}

// While an answer streams, its last characters are held back until they can
// no longer begin an echo: whatever the stream becomes, nothing of an echo is
// ever out before it is recognised.
TEST(Secrets, TheHeldBackTailCoversAnEchoUntilItIsRecognised) {
  const std::string key = "sk-proj-Ab3dEf9Gh2Jk5Lm8Np1Qr4St7Uv";
  set_configured({key});
  const std::string lead = "Ship it today. ";
  const std::string echoes[] = {key, "SK-PROJ-AB3D\u200bEF9GH2JK5LM8", "s k - p r o j - A b 3 d E f 9 G h"};
  for (const auto& echo : echoes) {
    const std::string answer = lead + echo + " ok.";
    for (size_t n = 0; n <= answer.size(); ++n) {
      const std::string_view shown = std::string_view(answer).substr(0, n);
      if (n < answer.size() && (static_cast<unsigned char>(answer[n]) & 0xC0) == 0x80) continue;
      if (contains_configured(shown)) break;
      EXPECT_LE(echo_safe_prefix(shown), lead.size()) << echo << " at " << n;
    }
    EXPECT_TRUE(contains_configured(answer)) << echo;
  }
  // Ordinary text is held back by no more than an echo's length.
  const std::string plain = "Please send the report to Sarah by Friday.";
  EXPECT_EQ(plain.substr(echo_safe_prefix(plain)), "o Sarah by Friday.");
  set_configured({});
  EXPECT_EQ(echo_safe_prefix(plain), plain.size());
}

}  // namespace
}  // namespace murmex::secrets
