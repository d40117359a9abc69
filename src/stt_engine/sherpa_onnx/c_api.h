/*
 * Lets the program drive a prebuilt speech library through plain C structs and functions. The
 * caller fills a configuration struct, passes it to a create function and gets back an opaque
 * handle or null. For recognition, a stream made from the recognizer takes samples, is decoded and
 * then yields JSON text. For voice activity, the detector takes samples and queues finished
 * segments, which are read from the front and popped. Handles, result text and segments go back
 * through their own destroy functions. At the end, x86-64 builds check struct sizes and two
 * offsets, so a misplaced member stops compilation instead of corrupting a call.
 */
#pragma once
// Declarations of the parts of the sherpa-onnx 1.13.4 C interface that murmex
// calls (libsherpa-onnx-c-api.so from the sherpa-onnx-linux-x64 npm package,
// which ships no header). The library reads whole configuration structs, so
// every member is declared in the library's order, including model families we
// never configure; the static_asserts below pin the x86-64 layout. Zero-filled
// members mean "library default".
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Version --------------------------------------------------------------------

const char *SherpaOnnxGetVersionStr(void);
const char *SherpaOnnxGetGitSha1(void);

// ---- Shared configuration ---------------------------------------------------------

typedef struct SherpaOnnxFeatureConfig {
  // Two 4-byte members make 8 bytes, so the pointer-aligned model_config that follows this struct
  // in the recognizer configuration starts at offset 8 without padding.
  int32_t sample_rate;
  int32_t feature_dim;
} SherpaOnnxFeatureConfig;

// Three pointers, 24 bytes. It is the last member of the recognizer configuration, so 584 + 24
// gives that struct its full 608 bytes.
typedef struct SherpaOnnxHomophoneReplacerConfig {
  const char *dict_dir;
  const char *lexicon;
  const char *rule_fsts;
} SherpaOnnxHomophoneReplacerConfig;

// ---- Offline (non-streaming) recognizer -------------------------------------------

typedef struct SherpaOnnxOfflineTransducerModelConfig {
  const char *encoder;
  const char *decoder;
  const char *joiner;
} SherpaOnnxOfflineTransducerModelConfig;

typedef struct SherpaOnnxOfflineParaformerModelConfig {
  const char *model;
} SherpaOnnxOfflineParaformerModelConfig;

typedef struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char *model;
} SherpaOnnxOfflineNemoEncDecCtcModelConfig;

typedef struct SherpaOnnxOfflineWhisperModelConfig {
  const char *encoder;
  const char *decoder;
  const char *language;
  const char *task;
  // Four pointers take 32 bytes and these three integers 12, which makes 44; alignment to 8 pads
  // the struct to 48. A fourth 4-byte member here would leave the size at 48, so the size assert
  // alone would not notice it.
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
} SherpaOnnxOfflineWhisperModelConfig;

typedef struct SherpaOnnxOfflineCanaryModelConfig {
  const char *encoder;
  const char *decoder;
  const char *src_lang;
  const char *tgt_lang;
  // Sits at offset 32 after four pointers; 4 bytes of tail padding bring the struct to 40.
  int32_t use_pnc;
} SherpaOnnxOfflineCanaryModelConfig;

typedef struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char *encoder;
  const char *decoder;
  const char *language;
  // The two flags fill bytes 24 to 31 exactly, so this struct ends at 32 with no padding.
  int32_t use_punct;
  int32_t use_itn;
} SherpaOnnxOfflineCohereTranscribeModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char *encoder;
  const char *decoder;
} SherpaOnnxOfflineFireRedAsrModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char *model;
} SherpaOnnxOfflineFireRedAsrCtcModelConfig;

typedef struct SherpaOnnxOfflineMoonshineModelConfig {
  const char *preprocessor;
  const char *encoder;
  const char *uncached_decoder;
  const char *cached_decoder;
  const char *merged_decoder;
} SherpaOnnxOfflineMoonshineModelConfig;

typedef struct SherpaOnnxOfflineTdnnModelConfig {
  const char *model;
} SherpaOnnxOfflineTdnnModelConfig;

typedef struct SherpaOnnxOfflineLMConfig {
  const char *model;
  // The float ends at byte 12 and the pointer's alignment rounds the struct up to 16.
  float scale;
} SherpaOnnxOfflineLMConfig;

typedef struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char *model;
  const char *language;
  int32_t use_itn;
} SherpaOnnxOfflineSenseVoiceModelConfig;

typedef struct SherpaOnnxOfflineDolphinModelConfig {
  const char *model;
} SherpaOnnxOfflineDolphinModelConfig;

typedef struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char *model;
} SherpaOnnxOfflineZipformerCtcModelConfig;

typedef struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char *model;
} SherpaOnnxOfflineWenetCtcModelConfig;

typedef struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char *model;
} SherpaOnnxOfflineOmnilingualAsrCtcModelConfig;

typedef struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char *encoder_adaptor;
  const char *llm;
  const char *embedding;
  const char *tokenizer;
  const char *system_prompt;
  const char *user_prompt;
  // Six pointers end at 48, and the four 4-byte members from here to seed fill 48 to 63, so
  // language lands on 64 without a gap.
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char *language;
  // Occupies bytes 72 to 75; 4 bytes of padding follow so that hotwords starts at 80 and the
  // struct ends at 88.
  int32_t itn;
  const char *hotwords;
} SherpaOnnxOfflineFunASRNanoModelConfig;

typedef struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char *conv_frontend;
  const char *encoder;
  const char *decoder;
  const char *tokenizer;  // a directory
  // The five 4-byte members from here to seed cover bytes 32 to 51. Padding moves hotwords to 56,
  // which gives 64 bytes in total.
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char *hotwords;
} SherpaOnnxOfflineQwen3ASRModelConfig;

typedef struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char *model;
} SherpaOnnxOfflineMedAsrCtcModelConfig;

// Every model family is embedded by value, so adding, dropping or reordering one shifts all the
// members behind it. A caller fills in the family it wants and leaves the others zeroed.
typedef struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;

  // Settings shared by the families start here, at offset 96. The engine gives SenseVoice and
  // Whisper a tokens file, while Qwen3-ASR gets a tokenizer directory in its own struct instead.
  const char *tokens;
  int32_t num_threads;
  int32_t debug;
  const char *provider;
  const char *model_type;
  const char *modeling_unit;
  const char *bpe_vocab;
  const char *telespeech_ctc;

  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  // Offset 408: the block from sense_voice starts at 152, and the families between it and this one
  // add 256 bytes. Its 64 bytes and the 32 of cohere_transcribe bring the struct to 504.
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
} SherpaOnnxOfflineModelConfig;

// Passed by pointer to the recognizer's create function. The nested structs put feat_config at 0,
// model_config at 8, lm_config at 512 and decoding_method at 528.
typedef struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char *decoding_method;
  // This member, hotwords_score and blank_penalty are each 4 bytes in front of a pointer, so each
  // is followed by 4 bytes of padding. That is how hr comes to start at 584.
  int32_t max_active_paths;
  const char *hotwords_file;
  float hotwords_score;
  const char *rule_fsts;
  const char *rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
} SherpaOnnxOfflineRecognizerConfig;

// Both types stay incomplete, so C++ code can hold pointers to them but cannot copy, size or
// delete the objects. They are created and destroyed only by library calls.
typedef struct SherpaOnnxOfflineRecognizer SherpaOnnxOfflineRecognizer;
typedef struct SherpaOnnxOfflineStream SherpaOnnxOfflineStream;

// Null when the configuration is refused or a model file is missing.
const SherpaOnnxOfflineRecognizer *SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig *config);
// Must run once for each non-null handle, and not while another thread is still decoding with it.
// ThreadSafeRecognizer does this in its destructor.
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer *recognizer);

// A stream carries the audio and the result of one utterance, so the recognizer can be kept and
// reused while streams come and go.
const SherpaOnnxOfflineStream *SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer *recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream *stream);

// n counts floats, not bytes. It is 32 bits wide, so a container's size_t length has to be
// narrowed and must not exceed 2147483647.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream *stream, int32_t sample_rate,
                                     const float *samples, int32_t n);
// Call it after the waveform has been accepted and before the result is read. It returns nothing;
// the text is fetched from the stream.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer *recognizer,
                                   const SherpaOnnxOfflineStream *stream);

// JSON text owned by the library; free with SherpaOnnxDestroyOfflineStreamResultJson.
const char *SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream *stream);
// Takes the exact pointer the getter returned. The text must not go to free or delete, since the
// library may use a different allocator.
void SherpaOnnxDestroyOfflineStreamResultJson(const char *s);

// ---- Voice-activity detector ------------------------------------------------------

typedef struct SherpaOnnxSileroVadModelConfig {
  const char *model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  // Counted in samples, unlike the durations around it, which are in seconds. The probe's 512
  // samples at 16000 Hz are 32 ms.
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxSileroVadModelConfig;

// Same members as the Silero struct, but a separate type with its own slot in the detector
// configuration, so filling one leaves the other untouched.
typedef struct SherpaOnnxTenVadModelConfig {
  const char *model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxTenVadModelConfig;

typedef struct SherpaOnnxVadModelConfig {
  // The probe fills in this model and leaves ten_vad zeroed, which makes this the detector that
  // gets loaded.
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char *provider;
  // At offset 48, followed by 4 bytes of padding; ten_vad then covers 56 to 87 and the struct ends
  // at 88.
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
} SherpaOnnxVadModelConfig;

typedef struct SherpaOnnxSpeechSegment {
  // For 16 kHz input, a start of 16000 means the segment begins one second in. A 32-bit index at
  // that rate covers about 37 hours.
  int32_t start;   // first sample of the segment in the input
  float *samples;  // owned by the segment
  int32_t n;
} SherpaOnnxSpeechSegment;

typedef struct SherpaOnnxVoiceActivityDetector SherpaOnnxVoiceActivityDetector;

// The buffer length is an argument of its own and not part of the configuration. The probe asks
// for 30 seconds to hold its one-second signal.
const SherpaOnnxVoiceActivityDetector *SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig *config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector *p);
// There is no sample rate parameter here; the samples must already have the rate given in the
// detector's configuration.
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector *p,
                                                   const float *samples, int32_t n);
// 1 when no finished speech segment is queued.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector *p);
// 1 while the most recent window is speech.
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector *p);
// Removes the oldest queued segment. Reading it with Front does not remove it, so a drain loop
// must pop on each pass or Empty never turns 1.
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector *p);
void SherpaOnnxVoiceActivityDetectorClear(const SherpaOnnxVoiceActivityDetector *p);
// Oldest queued segment; free with SherpaOnnxDestroySpeechSegment.
const SherpaOnnxSpeechSegment *SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector *p);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment *p);
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector *p);
// Call it when the input ends: speech still in progress is closed and queued, where it would
// otherwise wait for more audio. Drain the queue afterwards.
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector *p);

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__x86_64__)
#ifdef __cplusplus
// C++ has static_assert as a keyword, while C spells it _Static_assert without a header; the macro
// lets the same checks compile in both.
#define MURMEX_SHERPA_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MURMEX_SHERPA_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxFeatureConfig) == 8, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxHomophoneReplacerConfig) == 24, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineCanaryModelConfig) == 40, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineCohereTranscribeModelConfig) == 32,
                     "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineMoonshineModelConfig) == 40, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineLMConfig) == 16, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineSenseVoiceModelConfig) == 24, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineFunASRNanoModelConfig) == 88, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineQwen3ASRModelConfig) == 64, "sherpa-onnx 1.13.4 layout");
// Sums all the nested families, so a size error in a struct without its own assert, such as the
// transducer one, usually shows up here.
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineModelConfig) == 504, "sherpa-onnx 1.13.4 layout");
// An offset check catches what a total cannot: two members swapped across this point can leave the
// size at 504. The builtin avoids including stddef.h.
MURMEX_SHERPA_ASSERT(__builtin_offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr) == 408,
                     "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(__builtin_offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584,
                     "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxSileroVadModelConfig) == 32, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxTenVadModelConfig) == 32, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxVadModelConfig) == 88, "sherpa-onnx 1.13.4 layout");
MURMEX_SHERPA_ASSERT(sizeof(SherpaOnnxSpeechSegment) == 24, "sherpa-onnx 1.13.4 layout");
#undef MURMEX_SHERPA_ASSERT
#endif

#ifdef __cplusplus
namespace murmex::sherpa {
// The library version this header describes.
inline constexpr const char *kExpectedVersion = "1.13.4";
}  // namespace murmex::sherpa
#endif
