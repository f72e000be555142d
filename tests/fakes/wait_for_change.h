// Waiting on a fake's state: the fake bumps `generation` under `mu` and notifies `cv` on every change,
// and a waiter checks its predicate again after each one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace orvane::testing {

// True as soon as `pred` holds; false when it still does not at the deadline. `pred` is called
// without `mu` held, so it may use the fake's own locked accessors.
inline bool wait_for_change(std::mutex& mu, std::condition_variable& cv, const std::uint64_t& generation,
                            const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      seen = generation;
    }
    if (pred()) return true;
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return generation != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace orvane::testing
