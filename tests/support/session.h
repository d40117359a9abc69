#pragma once
// Inside scripts/ctest-session.sh (MURMEX_TEST_SESSION=1) the display, the
// session bus, the tools and the services the tests use are provided: one
// that is missing or does not answer in time there is a fault, and fails the
// test. Started elsewhere, such a test skips.
//
//   MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon: " << pulse.why());
//
// The macro uses GoogleTest's; this header does not include it, so programs
// outside the tests (benchmarks) can ask in_test_session() too.
#include <cstdlib>
#include <string_view>

namespace murmex::test {

inline bool in_test_session() {
  const char* v = std::getenv("MURMEX_TEST_SESSION");
  return v && *v;
}

}  // namespace murmex::test

#define MURMEX_NEEDS(condition, why)              \
  if (condition) {                                \
  } else if (::murmex::test::in_test_session())   \
    GTEST_FAIL() << why;                          \
  else                                            \
    GTEST_SKIP() << why
