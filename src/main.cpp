#include "app/run.h"
#include "utils/x11_threads.h"

int main(int argc, char** argv) {
  murmex::init_xlib_threads();
  return murmex::run(argc, argv);
}
