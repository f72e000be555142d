// The asynchronous runtime's shared pieces: awaitable helpers and the pool for blocking work.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane {

namespace net = boost::asio;
template <class T>
using awaitable = net::awaitable<T>;

// Threads for work that blocks (whole-file reads, folder walks, credential-store calls), so that it
// never stalls the runtime's worker threads. Lives for the whole process.
net::thread_pool& blocking_pool();

namespace detail {

template <class R, class F>
awaitable<R> await_on_pool(std::unique_ptr<F> fn) {
  auto start = [](auto handler, std::unique_ptr<F> job) {
    auto work = net::make_work_guard(net::get_associated_executor(handler));
    net::post(blocking_pool(),
              [handler = std::move(handler), work = std::move(work), job = std::move(job)]() mutable {
                std::exception_ptr error;
                std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
                try {
                  if constexpr (std::is_void_v<R>) {
                    (*job)();
                  } else {
                    value.emplace((*job)());
                  }
                } catch (...) {
                  error = std::current_exception();
                }
                // The function and its captures go here, on the pool, before the awaiter can resume.
                job.reset();
                // The awaiter's context may end as soon as the awaiter resumes, so once post()
                // has returned this thread touches nothing of it: the work guard travels with the
                // completion, and the executor used to post it is an untracked copy (ending a
                // tracked one would count the context's work down). Inside post() this thread
                // still wakes an idle worker of the context after the completion is queued, so the
                // completion waits for post() to return before it resumes the awaiter: a moment,
                // since waking a thread never blocks.
                auto posted = std::make_shared<std::atomic<bool>>(false);
                auto ex = net::prefer(work.get_executor(), net::execution::outstanding_work.untracked);
                net::post(ex, [handler = std::move(handler), work = std::move(work), error,
                               value = std::move(value), posted]() mutable {
                  posted->wait(false, std::memory_order_acquire);
                  if constexpr (std::is_void_v<R>) {
                    std::move(handler)(error);
                  } else {
                    std::move(handler)(error, std::move(value));
                  }
                });
                posted->store(true, std::memory_order_release);
                posted->notify_one();
              });
  };
  if constexpr (std::is_void_v<R>) {
    co_await net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(start), net::use_awaitable, std::move(fn));
  } else {
    std::optional<R> value = co_await net::async_initiate<const net::use_awaitable_t<>&,
                                                          void(std::exception_ptr, std::optional<R>)>(
        std::move(start), net::use_awaitable, std::move(fn));
    co_return std::move(*value);
  }
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// value (or exception) of `fn`.
//
// `fn` and everything it captures is destroyed on the pool, right after it returns or throws and
// before the awaiting coroutine resumes: when the co_await completes, nothing of `fn` is still in
// use on another thread. (The moved-from argument itself, which owns nothing, ends with the
// awaiting full-expression, on the awaiter's thread.)
//
// g++ 12 destroys an aggregate temporary twice when it lives in a co_await full-expression: a
// lambda written inside the co_await, or a brace-initialised struct argument. With captures that
// own memory this is a double free. Name such values before awaiting:
//   auto read = [path] { return read_file(path); };
//   auto data = co_await run_blocking(std::move(read));
template <class F>
auto run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  return detail::await_on_pool<R>(std::make_unique<F>(std::move(fn)));
}

}  // namespace orvane

namespace orvane {

// Starts a coroutine that nobody awaits. An exception escaping it is logged under `what` on the
// agent's logger instead of being lost or reaching the runtime.
void spawn_detached(const net::any_io_executor& ex, awaitable<void> work, std::string what);

}  // namespace orvane
