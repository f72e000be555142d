#include "core/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvane {
namespace {

// Counts the Tracked values that own something: a moved-from Tracked owns nothing.
std::atomic<int> live{0};
struct Tracked {
  bool owns = true;
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&& other) noexcept : owns(std::exchange(other.owns, false)) {}
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (owns) --live;
  }
};

template <class T>
T run(net::io_context& io, awaitable<T> work) {
  auto f = net::co_spawn(io, std::move(work), net::use_future);
  io.run();
  io.restart();
  return f.get();
}

TEST(RunBlocking, RunsOffTheCallerThreadAndResumesOnIt) {
  net::io_context io;
  const auto caller = std::this_thread::get_id();
  auto ids = run(io, []() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::make_pair(worker, std::this_thread::get_id());
  }());
  EXPECT_NE(ids.first, caller);
  EXPECT_EQ(ids.second, caller);
}

// The function's captures are destroyed on the pool before the awaiter resumes, whether the function
// returns a value, returns nothing or throws; every capture is destroyed exactly once.
TEST(RunBlocking, CapturesAreGoneWhenTheAwaiterResumes) {
  net::io_context io;
  run(io, []() -> awaitable<void> {
    Tracked t;
    auto seven = [t] { return 7; };
    EXPECT_EQ(live.load(), 2);
    int v = co_await run_blocking(std::move(seven));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(live.load(), 1);

    auto nothing = [t] {};
    co_await run_blocking(std::move(nothing));
    EXPECT_EQ(live.load(), 1);

    auto fails = [t]() -> int { throw std::runtime_error("boom"); };
    EXPECT_THROW(co_await run_blocking(std::move(fails)), std::runtime_error);
    EXPECT_EQ(live.load(), 1);

    auto echo = [t] { return t; };
    Tracked back = co_await run_blocking(std::move(echo));
    EXPECT_EQ(live.load(), 2);
  }());
  EXPECT_EQ(live.load(), 0);
}

// The pool is done with the caller's context once the caller resumes: here each context ends right
// after its one awaiter resumes. A pool thread still inside post() then (waking the context's waiting
// thread) shows as a race on the destroyed context in the ThreadSanitizer build (preset tsan).
TEST(RunBlocking, TheCallersContextMayEndAsSoonAsTheCallerResumes) {
  for (int round = 0; round < 1000; ++round) {
    net::io_context io;
    ASSERT_EQ(run(io, []() -> awaitable<int> { co_return co_await run_blocking([] { return 1; }); }()), 1);
  }
}

TEST(RunBlocking, ExceptionsReachTheAwaiter) {
  net::io_context io;
  auto caught = run(io, []() -> awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(caught, "boom");
}

}  // namespace
}  // namespace orvane
