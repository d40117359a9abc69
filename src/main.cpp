#include <malloc.h>

#include "app/run.h"
#include "utils/x11_threads.h"

int main(int argc, char** argv) {
  // glibc gives threads up to eight heaps per core, and every dictation's
  // short-lived threads leave freed pages scattered over all of them: the
  // footprint crept up with each dictation. A few shared heaps keep it flat;
  // no thread here allocates hard enough to contend for them (inference
  // allocates from its own arena). Set before any thread starts.
  mallopt(M_ARENA_MAX, 4);
  murmex::init_xlib_threads();
  return murmex::run(argc, argv);
}
