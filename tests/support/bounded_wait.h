#pragma once
// Waits with a bound, so a fault fails the test instead of hanging it until
// ctest's timeout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace murmex::test {

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The future's value once it is ready. A future still pending after the
// bound ends the test program: the operation still runs and holds on to the
// test's objects, so the test cannot go on.
template <typename Future>
auto get_within(Future&& future, std::chrono::seconds bound, std::string_view what) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << what << ": no answer within " << bound.count() << " s";
    std::fflush(nullptr);
    std::abort();
  }
  return future.get();
}

}  // namespace murmex::test
