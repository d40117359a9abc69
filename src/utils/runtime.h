#pragma once
// The program's async runtime: one io_context run by a small worker pool for
// coroutines and timers, and a separate pool for blocking work (inference,
// model loading, capture, blocking transfers).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>
#include <boost/asio/async_result.hpp>
#include <utility>

namespace murmex::rt {

namespace asio = boost::asio;

// Started on first use; lives for the process.
asio::io_context& io();
asio::thread_pool& blocking_pool();

namespace detail {
template <typename Out, typename F>
auto run_blocking(F f) {
  auto token = asio::use_awaitable;
  return asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<Out>)>(
      [f = std::move(f)](auto handler) mutable {
        asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler)]() mutable {
          std::exception_ptr ep;
          std::optional<Out> out;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), ep, out = std::move(out)]() mutable {
            std::move(handler)(ep, std::move(out));
          });
        });
      },
      token);
}
}  // namespace detail

// Runs f on the blocking pool and resumes the awaiting coroutine with its
// result (exceptions are rethrown in the coroutine).
template <typename F>
auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking<std::monostate>(std::move(f));
  } else {
    auto out = co_await detail::run_blocking<R>(std::move(f));
    co_return std::move(*out);
  }
}

}  // namespace murmex::rt
