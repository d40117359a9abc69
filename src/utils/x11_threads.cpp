/*
 * Wraps XInitThreads so that callers need not include Xlib's header.
 */
#include "utils/x11_threads.h"

#include <X11/Xlib.h>

namespace murmex {

void init_xlib_threads() { XInitThreads(); }

}  // namespace murmex
