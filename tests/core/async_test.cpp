#include "core/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>

namespace orvane {
namespace {

std::atomic<int> live{0};
struct Tracked {
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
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

// Captured values travel to the pool and back and are destroyed exactly once.
TEST(RunBlocking, CapturedValuesAreDestroyedExactlyOnce) {
  net::io_context io;
  run(io, []() -> awaitable<void> {
    Tracked t;
    auto seven = [t] { return 7; };
    int v = co_await run_blocking(std::move(seven));
    EXPECT_EQ(v, 7);
    auto nothing = [t] {};
    co_await run_blocking(std::move(nothing));
  }());
  EXPECT_EQ(live.load(), 0);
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
