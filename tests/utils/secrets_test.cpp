#include "utils/secrets.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace murmex::secrets
