// Work on a thread of its own, waited for until a deadline: how the doctor runs a check that may
// not answer (a name lookup, a keyring, another program) without being held up by it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace orvane::doctor {

using Clock = std::chrono::steady_clock;

// The value that work on another thread will give: a handle that can be copied and waited on.
template <class T>
class Pending {
 public:
  Pending() : state_(std::make_shared<State>()) {}
  // The value, or nothing when the work is not done by `deadline` (or failed with an exception).
  std::optional<T> get(Clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->done; })) {
      late_ = true;
      return std::nullopt;
    }
    return state_->value;
  }
  bool late() const { return late_; }
  bool done() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
  }
  void set(std::optional<T> value) const {
    std::lock_guard lock(state_->mu);
    state_->value = std::move(value);
    state_->done = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
  bool late_ = false;
};

// Work on a thread of its own, waited for until a deadline. Work that is late is left to finish
// alone: nothing it does can hold up the doctor. Work that is done has its thread joined when the
// Background goes, so that no thread is still ending (OpenSSL frees its per-thread state as a thread
// ends) while the program exits.
template <class T>
class Background {
 public:
  explicit Background(std::function<T()> work) {
    auto body = [pending = pending_, work = std::move(work)] {
      std::optional<T> value;
      try {
        value.emplace(work());
      } catch (...) {
      }
      pending.set(std::move(value));
    };
    try {
      thread_ = std::thread(body);
    } catch (const std::system_error&) {
      body();  // no thread to spare: run it here
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (!thread_.joinable()) return;
    if (pending_.done())
      thread_.join();  // only its end is left
    else
      thread_.detach();
  }
  std::optional<T> get(Clock::time_point deadline) { return pending_.get(deadline); }
  bool late() const { return pending_.late(); }
  Pending<T> pending() const { return pending_; }

 private:
  Pending<T> pending_;
  std::thread thread_;
};

}  // namespace orvane::doctor
