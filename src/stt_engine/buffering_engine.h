#pragma once
// The recording consumer for local batch recognition: stores every chunk and
// recognizes the whole recording once at finish. With the on-device model it
// routes short clips to SenseVoice and uses SenseVoice as a second chance
// when the on-device engine hears nothing.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt_engine/traits.h"

namespace murmex {

class UnifiedEngineManager;

class BufferingConsumer final : public RecordingConsumer {
 public:
  BufferingConsumer(std::string model, std::string language, std::optional<std::string> initial_prompt,
                    SttContext context, std::shared_ptr<UnifiedEngineManager> manager);

  boost::asio::awaitable<std::expected<void, std::string>> send_chunk(AudioChunk chunk) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> finish() override;
  void set_partial_callback(PartialCallback callback) override;

 private:
  boost::asio::awaitable<std::optional<std::string>> sensevoice_usable_text(std::vector<float> samples);

  std::string model_;
  std::string language_;
  std::optional<std::string> initial_prompt_;
  SttContext context_;
  std::shared_ptr<UnifiedEngineManager> manager_;
  std::mutex chunks_mutex_;
  std::vector<AudioChunk> chunks_;
};

// No letter or digit of any script.
bool is_effectively_empty(std::string_view text);
// False only for an English language setting and text holding CJK ideographs,
// kana or Hangul syllables.
bool fallback_language_ok(std::string_view text, std::string_view language);
// Initial prompt, domain, subdomain and terminology (non-empty ones) joined by
// one blank; none when nothing remains.
std::optional<std::string> build_batch_prompt(const std::optional<std::string>& initial_prompt,
                                              const SttContext& context);

}  // namespace murmex
