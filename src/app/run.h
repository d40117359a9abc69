#pragma once

namespace murmex {
// Starts the desktop program; returns the process exit code.
int run(int argc, char** argv);
}  // namespace murmex
