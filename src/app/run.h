#pragma once

namespace murmex {
// Starts the desktop program. Runs the GTK main loop on the calling thread
// and ends the process when the loop ends (exit code of the quit request).
int run(int argc, char** argv);
}  // namespace murmex
