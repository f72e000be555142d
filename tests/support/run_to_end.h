// Runs one coroutine to its end on an io_context of its own and gives its value (an exception it
// throws is thrown here): for tests of asynchronous operations that have nothing else to run.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  auto store = [](boost::asio::awaitable<T> w, std::optional<T>* o) -> boost::asio::awaitable<void> {
    o->emplace(co_await std::move(w));
  };
  boost::asio::co_spawn(ctx, store(std::move(work), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return std::move(*out);
}

}  // namespace orvane::testing
