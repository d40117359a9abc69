/*
 * Holds the two process-wide executors, each built by the first call that asks for it.
 */
#include "utils/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace murmex::rt {

namespace {
struct Runtime {
  asio::io_context io;
  // Keeps run() from returning while nothing is queued, which would end the workers.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  Runtime() {
    // An unknown core count is reported as 0 and becomes 2.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i)
      workers.emplace_back([this] { io.run(); });
    for (auto& t : workers) t.detach();
  }
};
}  // namespace

asio::io_context& io() {
  static Runtime* r = new Runtime();  // never destroyed: tasks may run during exit
  return r->io;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace murmex::rt
