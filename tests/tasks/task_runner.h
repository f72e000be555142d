// Runs one task to its end on a private runtime, for tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tasks/dispatcher.h"

namespace orvane::tasks::testing {

inline awaitable<void> run_and_store(std::string type, json payload, TaskContext context,
                                     std::optional<Result<json>>* into,
                                     net::executor_work_guard<net::io_context::executor_type>* guard) {
  into->emplace(co_await execute(std::move(type), std::move(payload), std::move(context)));
  guard->reset();
}

inline Result<json> run_task(std::string type, json payload, TaskContext context) {
  net::io_context io;
  auto guard = net::make_work_guard(io);  // the task waits on the blocking pool at times
  std::optional<Result<json>> out;
  net::co_spawn(io, run_and_store(std::move(type), std::move(payload), std::move(context), &out, &guard),
                net::detached);
  io.run();
  return std::move(*out);
}

}  // namespace orvane::tasks::testing
