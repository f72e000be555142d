// The asynchronous runtime's shared pieces: awaitable helpers and the pool for blocking work.
#pragma once

#include <type_traits>
#include <utility>

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane {

namespace net = boost::asio;
template <class T>
using awaitable = net::awaitable<T>;

// Threads for work that blocks (whole-file reads, folder walks, credential-store calls), so that it
// never stalls the runtime's worker threads. Lives for the whole process.
net::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// value (or exception) of `fn`.
//
// g++ 12 destroys an aggregate temporary twice when it lives in a co_await full-expression: a
// lambda written inside the co_await, or a brace-initialised struct argument. With captures that
// own memory this is a double free. Name such values before awaiting:
//   auto read = [path] { return read_file(path); };
//   auto data = co_await run_blocking(std::move(read));
template <class F>
auto run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  return net::co_spawn(
      blocking_pool().get_executor(),
      [fn = std::move(fn)]() mutable -> awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      net::use_awaitable);
}

}  // namespace orvane

namespace orvane {

// Starts a coroutine that nobody awaits. An exception escaping it is logged under `what` on the
// agent's logger instead of being lost or reaching the runtime.
void spawn_detached(const net::any_io_executor& ex, awaitable<void> work, std::string what);

}  // namespace orvane
