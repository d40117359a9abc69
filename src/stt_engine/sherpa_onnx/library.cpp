/*
 * Compares the loaded library's version with the one the struct declarations were written for, and
 * keeps the verdict for the life of the process.
 */
#include "stt_engine/sherpa_onnx/library.h"

#include <cstring>

#include "logging/log.h"
#include "stt_engine/sherpa_onnx/c_api.h"

namespace murmex::sherpa {

// A null version becomes an empty string, which then fails the comparison.
std::string loaded_version() {
  const char* v = SherpaOnnxGetVersionStr();
  return v ? std::string(v) : std::string();
}

std::expected<void, std::string> check_library_version() {
  // Static initialisation runs once even with concurrent first callers.
  static const std::expected<void, std::string> verdict = []() -> std::expected<void, std::string> {
    std::string found = loaded_version();
    if (found == kExpectedVersion) return {};
    log::error("sherpa_onnx_version_mismatch", {{"found", found}, {"expected", kExpectedVersion}});
    return std::unexpected("Unsupported sherpa-onnx library version " + found + " (expected " +
                           kExpectedVersion + ")");
  }();
  return verdict;
}

}  // namespace murmex::sherpa
