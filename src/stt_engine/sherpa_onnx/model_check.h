#pragma once
// Out-of-process model checks. A malformed or truncated model file can make
// sherpa-onnx end the whole process instead of returning an error, so a model
// set is first loaded, and a short buffer decoded, by the small probe program
// (murmex-model-probe, beside the running executable). Passing verdicts are
// remembered for the process by file size and modification time, so a model
// is probed once until its files change; they are kept across runs in the
// cache folder ("model-checks.json").
#include <expected>
#include <filesystem>
#include <string>

#include "stt_engine/sherpa_onnx/recognizer_spec.h"

namespace murmex::sherpa {

// Success when the probe loaded and decoded with the spec; otherwise a short
// description of the failure (exit status, the probe's last output line).
std::expected<void, std::string> check_offline_model(const RecognizerSpec& spec);
// Same for a silero voice-activity model.
std::expected<void, std::string> check_vad_model(const std::filesystem::path& model);

// The probe program: next to the running executable.
std::filesystem::path probe_program_path();

// Forgets every remembered verdict, the stored ones too.
void forget_model_checks();

// The probe program's body: "offline <spec json>" or "vad <model path>".
// Exit status 0 when the model loaded and decoded.
int run_probe_main(int argc, char** argv);

}  // namespace murmex::sherpa
