#pragma once

namespace murmex {

// Makes Xlib safe to use from several threads (GTK, the permission checks,
// the shortcut runner, the injector all open displays). Must run before
// anything in the process touches X; every program that may do so calls it
// first thing in main.
void init_xlib_threads();

}  // namespace murmex
