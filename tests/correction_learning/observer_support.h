#pragma once
// Shared by the tests that run the edit observer against real applications.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "correction_learning/edit_observer.h"
#include "events/sink.h"

namespace murmex::test {

// Observer time runs 15 times faster than the wall clock.
struct FastClock : ObserverClock {
  std::mutex m;
  std::chrono::steady_clock::time_point t{};
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(m);
    return t;
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d / 15);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::lock_guard lock(m);
    t += d;
  }
};

struct RecordingSink : events::EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::expected<void, std::string> emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(name), payload);
    return {};
  }
};

}  // namespace murmex::test
