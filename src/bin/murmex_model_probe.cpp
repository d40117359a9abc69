// Loads a speech or voice-activity model and decodes a short buffer, so the
// main program can tell a usable model from one that would end the process.
#include "stt_engine/sherpa_onnx/model_check.h"

int main(int argc, char** argv) { return murmex::sherpa::run_probe_main(argc, argv); }
