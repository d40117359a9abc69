#pragma once
// The application's build-time description: product, version, identifier,
// the main window, the content security policy and the embedded pages.
#include "framework/application.h"

namespace murmex::app {

inline constexpr const char* kProductName = "murmex";
inline constexpr const char* kAppVersion = "1.1.2";
inline constexpr const char* kIdentifier = "murmex";

std::string content_security_policy();
fw::WindowConfig main_window_config();
fw::WindowConfig pill_window_config();
fw::Context build_context();

}  // namespace murmex::app
