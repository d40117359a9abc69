/*
 * Turns a model catalogue row into a loaded recognizer and runs audio through it. Creation goes in
 * a fixed order: resolve and check the model files, verify the library version, try the model in a
 * separate process, and only then load it here. Transcription moves the samples to a blocking
 * worker, which decodes them under the recognizer's mutex, and the coroutine then packs text and
 * timings into the result. The recognizer is held by shared pointer, so engine copies and running
 * jobs use one handle. Failures come back as error strings.
 */
#include "stt_engine/sherpa_onnx/engine.h"

#include <chrono>
#include <cstdio>

#include "logging/log.h"
#include "stt_engine/sherpa_onnx/library.h"
#include "stt_engine/sherpa_onnx/model_check.h"
#include "utils/runtime.h"

namespace murmex {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Whole milliseconds, truncated: 1.9 ms gives 1. The steady clock never runs backwards, so the
// cast to unsigned cannot wrap for a start taken earlier.
uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The error_code overload keeps file system errors from throwing. A path that cannot be examined,
// for example for lack of permission, therefore counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
}  // namespace

// snprintf rounds to two decimals, so 0.347 becomes "0.35", and it cannot write past the buffer.
std::string format_duration_secs(double secs) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", secs);
  return buf;
}

// Runs when the last shared owner lets go, which may be a worker that outlived the engine object.
ThreadSafeRecognizer::~ThreadSafeRecognizer() {
  if (handle_) SherpaOnnxDestroyOfflineRecognizer(handle_);
}

// The lock is held for the whole decode, so concurrent callers queue here and their waiting time
// counts as inference time.
std::string ThreadSafeRecognizer::decode(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  return sherpa::decode_samples(handle_, samples);
}

// Fills only the fields of the row's own engine and leaves the other families' fields at their
// defaults. The first missing file or badly encoded path ends it with an error that names the
// part.
std::expected<sherpa::RecognizerSpec, std::string> SherpaOnnxEngine::build_spec(
    const fs::path& models_dir, const models::SttModelDef& row, const std::optional<std::string>& language_hint,
    InferenceProvider provider) {
  sherpa::RecognizerSpec spec;
  spec.engine = row.engine;
  spec.model_name = std::string(row.name);
  spec.num_threads = sherpa::default_thread_count();
  spec.provider = std::string(library_provider_name(provider));
  fs::path dir = models_dir / std::string(row.name);
  // Linux paths are arbitrary bytes, but the spec is later serialised to text for the probe
  // program, so a path that is not valid UTF-8 is refused here.
  auto utf8 = [](const fs::path& p, std::string_view what) -> std::expected<std::string, std::string> {
    std::string s = p.string();
    if (!sherpa::is_valid_utf8(s)) return std::unexpected("Invalid " + std::string(what) + " path encoding");
    return s;
  };

  switch (row.engine) {
    case EngineType::SenseVoice: {
      fs::path model = dir / "model.int8.onnx";
      fs::path tokens = dir / "tokens.txt";
      if (!path_exists(model)) return std::unexpected("SenseVoice model not found at: " + model.string());
      log::info("loading_model", {{"engine", "sensevoice"}, {"model", model.string()}, {"threads", spec.num_threads}});
      auto m = utf8(model, "model");
      if (!m) return std::unexpected(m.error());
      auto t = utf8(tokens, "tokens");
      if (!t) return std::unexpected(t.error());
      spec.sense_voice_model = *m;
      spec.tokens = *t;
      break;
    }
    case EngineType::Whisper: {
      std::string variant;
      // File names carry the variant as a prefix: whisper-base leads to base-encoder.onnx,
      // base-decoder.onnx and base-tokens.txt. A new Whisper row needs a branch here or it is
      // rejected.
      if (row.name == "whisper-base") variant = "base";
      else if (row.name == "whisper-small") variant = "small";
      else return std::unexpected("Unknown whisper variant: " + std::string(row.name));
      fs::path encoder = dir / (variant + "-encoder.onnx");
      fs::path decoder = dir / (variant + "-decoder.onnx");
      fs::path tokens = dir / (variant + "-tokens.txt");
      if (!path_exists(encoder)) return std::unexpected("Whisper encoder not found at: " + encoder.string());
      if (!path_exists(decoder)) return std::unexpected("Whisper decoder not found at: " + decoder.string());
      std::optional<std::string> language;
      // Keeps only the part before the first hyphen: "en-US" becomes "en", and "de" stays whole
      // because find returns npos. With no hint, or "auto", language stays empty.
      if (language_hint && *language_hint != "auto") language = language_hint->substr(0, language_hint->find('-'));
      log::info("loading_model", {{"engine", "whisper"},
                                  {"encoder", encoder.string()},
                                  {"decoder", decoder.string()},
                                  {"language", language ? *language : std::string("none")},
                                  {"threads", spec.num_threads}});
      auto e = utf8(encoder, "encoder");
      if (!e) return std::unexpected(e.error());
      auto d = utf8(decoder, "decoder");
      if (!d) return std::unexpected(d.error());
      auto t = utf8(tokens, "tokens");
      if (!t) return std::unexpected(t.error());
      spec.whisper_encoder = *e;
      spec.whisper_decoder = *d;
      spec.whisper_language = language;
      spec.tokens = *t;
      break;
    }
    case EngineType::Qwen3Asr: {
      fs::path conv = dir / "conv_frontend.onnx";
      fs::path encoder = dir / "encoder.int8.onnx";
      fs::path decoder = dir / "decoder.int8.onnx";
      // This one is a directory. It takes the place of the tokens file, so spec.tokens is not set
      // for this engine.
      fs::path tokenizer = dir / "tokenizer";
      if (!path_exists(conv)) return std::unexpected("Qwen3-ASR conv frontend not found at: " + conv.string());
      if (!path_exists(encoder)) return std::unexpected("Qwen3-ASR encoder not found at: " + encoder.string());
      if (!path_exists(decoder)) return std::unexpected("Qwen3-ASR decoder not found at: " + decoder.string());
      if (!path_exists(tokenizer)) return std::unexpected("Qwen3-ASR tokenizer not found at: " + tokenizer.string());
      log::info("loading_model", {{"engine", "qwen3-asr"},
                                  {"conv_frontend", conv.string()},
                                  {"encoder", encoder.string()},
                                  {"decoder", decoder.string()},
                                  {"tokenizer", tokenizer.string()},
                                  {"threads", spec.num_threads}});
      auto c = utf8(conv, "conv frontend");
      if (!c) return std::unexpected(c.error());
      auto e = utf8(encoder, "encoder");
      if (!e) return std::unexpected(e.error());
      auto d = utf8(decoder, "decoder");
      if (!d) return std::unexpected(d.error());
      auto t = utf8(tokenizer, "tokenizer");
      if (!t) return std::unexpected(t.error());
      spec.qwen_conv_frontend = *c;
      spec.qwen_encoder = *e;
      spec.qwen_decoder = *d;
      spec.qwen_tokenizer = *t;
      break;
    }
    // These engines have no local files for this library, so they leave before the provider is
    // logged.
    case EngineType::Cloud: return std::unexpected(std::string("Cloud engine not supported by SherpaOnnxEngine"));
    case EngineType::Ane: return std::unexpected(std::string("Ane not supported by SherpaOnnxEngine"));
  }
  log::info("provider_configured", {{"engine", as_str(row.engine)}, {"provider", as_str(provider)}});
  return spec;
}

std::expected<SherpaOnnxEngine, std::string> SherpaOnnxEngine::create(const fs::path& models_dir,
                                                                      const models::SttModelDef& row,
                                                                      const std::optional<std::string>& language_hint,
                                                                      InferenceProvider provider) {
  auto spec = build_spec(models_dir, row, language_hint, provider);
  if (!spec) return std::unexpected(spec.error());
  // Must come before any configuration struct reaches the library, because another version could
  // read the fields at different offsets.
  if (auto v = sherpa::check_library_version(); !v) return std::unexpected(v.error());

  // Shared by both failure paths below. The caller sees this general text, while the probe's
  // detailed reason goes to the log.
  std::string failure = "Failed to create " + std::string(as_str(row.engine)) + " recognizer";
  // A broken model file can end the process inside the library; try it in
  // the probe program first.
  if (auto checked = sherpa::check_offline_model(*spec); !checked) {
    log::error("model_rejected_by_check",
               {{"engine", as_str(row.engine)}, {"model", row.name}, {"error", checked.error()}});
    return std::unexpected(failure);
  }
  // The C struct holds raw character pointers, so spec stays in scope until the create call has
  // returned.
  auto config = sherpa::make_config(*spec);
  const SherpaOnnxOfflineRecognizer* handle = SherpaOnnxCreateOfflineRecognizer(&config);
  if (!handle) return std::unexpected(failure);
  log::info("model_loaded", {{"engine", as_str(row.engine)}, {"model", row.name}});
  // From here the wrapper owns the handle and will destroy it.
  return SherpaOnnxEngine(std::make_shared<ThreadSafeRecognizer>(handle), row.engine);
}

// The request is taken by value, so its samples can be moved into the worker without depending on
// the caller's buffer while the coroutine is suspended.
boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> SherpaOnnxEngine::transcribe(
    TranscriptionRequest request) const {
  auto started = Clock::now();
  struct Decoded {
    std::string text;
    uint64_t preprocess_ms = 0;
    uint64_t inference_ms = 0;
  };
  // The worker captures this shared pointer and not the engine, so the handle stays alive for as
  // long as a decode is running.
  auto recognizer = recognizer_;
  EngineType engine = engine_type_;
  std::vector<float> samples = std::move(request.samples);
  // Still empty after the try block means that the work threw, and task_error then says why.
  std::optional<Decoded> decoded;
  std::string task_error;
  try {
    // The work is a named local: g++ 12 destroys lambda temporaries inside a
    // co_await expression twice.
    auto work = [recognizer, engine, samples = std::move(samples), started]() {
      Decoded out;
      float duration = static_cast<float>(samples.size()) / 16000.0f;
      // At 16 kHz the limit is 5600 samples: 5599 return early and 5600 are decoded. Short audio
      // is no error; the caller gets a success with empty text and zero preprocess and inference
      // times.
      if (duration < 0.35f) {
        log::debug("audio_too_short", {{"engine", as_str(engine)}, {"duration_secs", format_duration_secs(duration)}});
        return out;
      }
      // Measured from the start of transcribe, so it includes the wait for a free worker thread.
      out.preprocess_ms = ms_since(started);
      auto inference_start = Clock::now();
      out.text = recognizer->decode(samples);
      out.inference_ms = ms_since(inference_start);
      return out;
    };
    // The coroutine suspends here, which leaves its executor free during the decode. An exception
    // thrown by the work surfaces at this await and is caught below.
    decoded = co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    task_error = e.what();
  } catch (...) {
    task_error = "unknown failure";
  }
  if (!decoded) co_return std::unexpected("Transcription task failed: " + task_error);
  TranscriptionResult result;
  result.text = std::move(decoded->text);
  result.engine = engine_type_;
  result.total_ms = ms_since(started);
  // Loading happened in create, so no request is charged for it.
  result.model_load_ms = 0;
  result.preprocess_ms = decoded->preprocess_ms;
  result.inference_ms = decoded->inference_ms;
  co_return result;
}

}  // namespace murmex
