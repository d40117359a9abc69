/*
 * Carries the values that describe one offline recognizer between their JSON form, the list of
 * files behind them and the C configuration handed to sherpa-onnx, and runs a decode on a
 * recognizer that already exists. The JSON writer and reader must keep the same keys, because the
 * reader rejects text in which one is missing. The configuration borrows its strings from the
 * spec, so the spec has to stay alive and unmodified while the configuration is in use. Recognized
 * text passes through the Unicode trimmer before it is returned.
 */
#include "stt_engine/sherpa_onnx/recognizer_spec.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace murmex::sherpa {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Every key is written even when its value is empty, because from_json looks each one up with
// at(). An unset whisper_language becomes JSON null, which keeps it distinct from an empty string.
std::string RecognizerSpec::to_json() const {
  json j;
  j["engine"] = std::string(as_str(engine));
  j["model_name"] = model_name;
  j["provider"] = provider;
  j["num_threads"] = num_threads;
  j["tokens"] = tokens;
  j["sense_voice_model"] = sense_voice_model;
  j["whisper_encoder"] = whisper_encoder;
  j["whisper_decoder"] = whisper_decoder;
  j["whisper_language"] = whisper_language ? json(*whisper_language) : json(nullptr);
  j["qwen_conv_frontend"] = qwen_conv_frontend;
  j["qwen_encoder"] = qwen_encoder;
  j["qwen_decoder"] = qwen_decoder;
  j["qwen_tokenizer"] = qwen_tokenizer;
  return j.dump();
}

// Malformed JSON, a missing key and a value of the wrong type all throw inside the try block and
// come back as one "invalid recognizer spec" error. An unknown engine name does not throw; its own
// message is returned without that prefix. A field added to the struct has to be added here and in
// to_json together.
std::expected<RecognizerSpec, std::string> RecognizerSpec::from_json(std::string_view text) {
  try {
    auto j = json::parse(text);
    RecognizerSpec s;
    auto engine = parse_engine_type(j.at("engine").get<std::string>());
    if (!engine) return std::unexpected(engine.error());
    s.engine = *engine;
    s.model_name = j.at("model_name").get<std::string>();
    s.provider = j.at("provider").get<std::string>();
    s.num_threads = j.at("num_threads").get<int32_t>();
    s.tokens = j.at("tokens").get<std::string>();
    s.sense_voice_model = j.at("sense_voice_model").get<std::string>();
    s.whisper_encoder = j.at("whisper_encoder").get<std::string>();
    s.whisper_decoder = j.at("whisper_decoder").get<std::string>();
    if (!j.at("whisper_language").is_null()) s.whisper_language = j.at("whisper_language").get<std::string>();
    s.qwen_conv_frontend = j.at("qwen_conv_frontend").get<std::string>();
    s.qwen_encoder = j.at("qwen_encoder").get<std::string>();
    s.qwen_decoder = j.at("qwen_decoder").get<std::string>();
    s.qwen_tokenizer = j.at("qwen_tokenizer").get<std::string>();
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid recognizer spec: ") + e.what());
  }
}

// Unset paths are left out, so a spec for one engine lists just that engine's files plus the
// tokens file. The paths are not checked for existence here.
std::vector<fs::path> RecognizerSpec::model_files() const {
  std::vector<fs::path> files;
  auto add = [&](const std::string& p) {
    if (!p.empty()) files.emplace_back(p);
  };
  add(tokens);
  add(sense_voice_model);
  add(whisper_encoder);
  add(whisper_decoder);
  add(qwen_conv_frontend);
  add(qwen_encoder);
  add(qwen_decoder);
  if (!qwen_tokenizer.empty()) {
    std::error_code ec;
    std::vector<fs::path> inside;
    // The error_code overloads make a missing or unreadable directory end the walk instead of
    // throwing; what was found up to then is kept.
    for (fs::recursive_directory_iterator it(qwen_tokenizer, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) inside.push_back(it->path());
    }
    // Directory iteration order is unspecified, so sorting gives the same list for the same
    // contents on each call.
    std::sort(inside.begin(), inside.end());
    files.emplace_back(qwen_tokenizer);
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

SherpaOnnxOfflineRecognizerConfig make_config(const RecognizerSpec& spec) {
  SherpaOnnxOfflineRecognizerConfig c;
  std::memset(&c, 0, sizeof(c));  // zero members take the library's defaults
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.num_threads = spec.num_threads;
  c.model_config.provider = spec.provider.c_str();
  c.model_config.debug = 0;
  c.max_active_paths = 4;
  if (!spec.tokens.empty()) c.model_config.tokens = spec.tokens.c_str();
  switch (spec.engine) {
    case EngineType::SenseVoice:
      c.model_config.sense_voice.model = spec.sense_voice_model.c_str();
      c.model_config.sense_voice.language = "auto";
      c.model_config.sense_voice.use_itn = 1;
      break;
    case EngineType::Whisper:
      c.model_config.whisper.encoder = spec.whisper_encoder.c_str();
      c.model_config.whisper.decoder = spec.whisper_decoder.c_str();
      // Without a language the pointer stays null from the memset above, which differs from
      // passing an empty string.
      if (spec.whisper_language) c.model_config.whisper.language = spec.whisper_language->c_str();
      c.model_config.whisper.task = "transcribe";
      c.model_config.whisper.tail_paddings = -1;
      c.model_config.whisper.enable_token_timestamps = 0;
      c.model_config.whisper.enable_segment_timestamps = 0;
      break;
    case EngineType::Qwen3Asr:
      c.model_config.qwen3_asr.conv_frontend = spec.qwen_conv_frontend.c_str();
      c.model_config.qwen3_asr.encoder = spec.qwen_encoder.c_str();
      c.model_config.qwen3_asr.decoder = spec.qwen_decoder.c_str();
      c.model_config.qwen3_asr.tokenizer = spec.qwen_tokenizer.c_str();
      c.model_config.qwen3_asr.max_total_len = 512;
      c.model_config.qwen3_asr.max_new_tokens = 512;
      c.model_config.qwen3_asr.temperature = 0.000001f;
      c.model_config.qwen3_asr.top_p = 0.8f;
      c.model_config.qwen3_asr.seed = 42;
      break;
    // These engines have no sherpa-onnx model section, so the result holds just the shared
    // settings.
    case EngineType::Cloud:
    case EngineType::Ane:
      break;
  }
  return c;
}

// hardware_concurrency() may return 0 when the count cannot be determined, hence the separate
// case. With 16 hardware threads the result is 4, with 2 it is 2.
int32_t default_thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return static_cast<int32_t>(std::min(n, 4u));
}

// U8_NEXT advances i past one sequence and sets c negative when it is ill-formed, so the first bad
// sequence ends the scan. Empty text counts as valid.
bool is_valid_utf8(std::string_view text) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Works on byte offsets but moves by whole code points, so a multi-byte space is never cut. For a
// space, U+3000 (three bytes) and "hi", begin goes 0, 1, 4 and stops at "h". An ill-formed
// sequence counts as non-space and stays in the result.
std::string trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  // Stopping at begin matters for all-space text: begin has already reached n, the loop does not
  // run and the result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string decode_samples(const SherpaOnnxOfflineRecognizer* recognizer, std::span<const float> samples) {
  // Declared outside the if because samples may be pointed at it and is read until the waveform
  // has been handed over. An input of 400 samples gets 1200 zeros appended.
  std::vector<float> padded;
  if (samples.size() < kMinDecodeSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMinDecodeSamples, 0.0f);
    samples = padded;
  }
  const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
  if (!stream) return {};
  SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
  SherpaOnnxDecodeOfflineStream(recognizer, stream);
  std::string text;
  if (const char* result = SherpaOnnxGetOfflineStreamResultAsJson(stream)) {
    // With exceptions off, bad JSON gives a discarded value that fails is_object(), so control
    // still reaches the two destroy calls below.
    auto j = nlohmann::json::parse(result, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      auto it = j.find("text");
      if (it != j.end() && it->is_string()) text = trim_unicode_space(it->get<std::string>());
    }
    SherpaOnnxDestroyOfflineStreamResultJson(result);
  }
  SherpaOnnxDestroyOfflineStream(stream);
  return text;
}

}  // namespace murmex::sherpa
