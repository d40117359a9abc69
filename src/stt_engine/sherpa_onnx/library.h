#pragma once
// Checks that the loaded sherpa-onnx library is the version whose struct
// layouts c_api.h declares; any other version would read our configuration
// structs wrongly.
#include <expected>
#include <string>

namespace murmex::sherpa {

// The loaded library's version text.
std::string loaded_version();
// Success when it is the expected version (checked once, remembered), else
// "Unsupported sherpa-onnx library version <found> (expected 1.13.4)".
std::expected<void, std::string> check_library_version();

}  // namespace murmex::sherpa
