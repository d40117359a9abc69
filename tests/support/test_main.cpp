#include <gtest/gtest.h>

#include "utils/x11_threads.h"

int main(int argc, char** argv) {
  murmex::init_xlib_threads();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
