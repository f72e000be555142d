/*
 * Drives one coroutine to its end on a private io_context and turns its result into output and an
 * exit status. The command and the optional spinner are two coroutines on that loop, sharing a Run
 * on the caller's stack. When the command ends, done is set and the timer cancelled, so the
 * spinner leaves its wait, wipes its line and lets the loop run out of work before the answer is
 * printed.
 */
#include "main/cli_runner.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

namespace orvane::cli {
namespace {

using Answer = Result<ordered_json>;

struct Run {
  std::optional<Answer> answer;
  bool done = false;
  std::optional<net::steady_timer> timer;
};

awaitable<void> answer_into(awaitable<Answer> work, Run* run) {
  run->answer.emplace(co_await std::move(work));
  run->done = true;
  if (run->timer) run->timer->cancel();
}

awaitable<void> spinner(std::string label, Run* run) {
  static constexpr char kFrames[] = {'|', '/', '-', '\\'};
  for (unsigned i = 0; !run->done; ++i) {
    std::fprintf(stderr, "\r%c %s", kFrames[i % 4], label.c_str());
    std::fflush(stderr);
    run->timer->expires_after(std::chrono::milliseconds(200));
    (void)co_await run->timer->async_wait(net::as_tuple(net::use_awaitable));
  }
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

}  // namespace

int run_command(awaitable<Answer> command, const char* progress_label) {
  net::io_context ctx;
  Run run;
  const auto on_exception = [&run](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      run.answer.emplace(make_error(ex.what()));
    }
    run.done = true;
    if (run.timer) run.timer->cancel();
  };
  if (progress_label != nullptr && ::isatty(STDERR_FILENO) == 1) {
    // The timer must exist before the spinner first runs, because the spinner uses it unchecked.
    // Without a spinner it stays empty, which is why both places that cancel it test it first.
    run.timer.emplace(ctx);
    net::co_spawn(ctx, spinner(progress_label, &run), on_exception);
  }
  net::co_spawn(ctx, answer_into(std::move(command), &run), on_exception);
  ctx.run();
  if (!run.answer || !run.answer->ok()) {
    std::cerr << (run.answer ? run.answer->error_text() : std::string("command failed")) << '\n';
    return 1;
  }
  std::cout << dump_compact(run.answer->value()) << '\n';
  return 0;
}

}  // namespace orvane::cli
