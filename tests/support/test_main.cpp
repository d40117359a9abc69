#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "utils/x11_threads.h"

int main(int argc, char** argv) {
  murmex::init_xlib_threads();
  // Tests type keys, open windows and take the clipboard: outside the test
  // session's own display (scripts/ctest-session.sh) they must not reach the
  // user's desktop, so the display tests skip instead.
  if (!std::getenv("MURMEX_TEST_SESSION") && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))) {
    std::fprintf(stderr, "tests: not inside scripts/ctest-session.sh; your display is left alone "
                         "(tests that need one skip)\n");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds go through the normal exit: its leak check runs there.
  return result;
#else
  // The program itself leaves with _Exit: shared runtime threads (TLS
  // streams among them) may still be winding down, and static destructors
  // running beside them corrupt the heap now and then. Leave the same way.
  std::fflush(nullptr);
  std::_Exit(result);
#endif
}
