// `orvane-agent ollama status|models|pull NAME|start|install`: the bodies of the Ollama commands of
// the UI, each answered as one line of JSON on standard output (exit 0) or its error text on
// standard error (exit 1). A pull or install that runs for a while shows a spinner on standard
// error, and only when that is a terminal.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include "core/json_util.h"
#include "main/cli_commands.h"
#include "ollama/control.h"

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

int answer(awaitable<Answer> work, const char* progress_label = nullptr) {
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
    run.timer.emplace(ctx);
    net::co_spawn(ctx, spinner(progress_label, &run), on_exception);
  }
  net::co_spawn(ctx, answer_into(std::move(work), &run), on_exception);
  ctx.run();
  if (!run.answer || !run.answer->ok()) {
    std::cerr << (run.answer ? run.answer->error_text() : std::string("command failed")) << '\n';
    return 1;
  }
  std::cout << dump_compact(run.answer->value()) << '\n';
  return 0;
}

}  // namespace

int ollama_status() {
  return answer(ollama::detect_ollama_status());
}
int ollama_models() {
  return answer(ollama::get_ollama_models());
}
int ollama_pull(const std::string& name) {
  const std::string label = "pulling " + name + "...";
  return answer(ollama::pull_ollama_model(name), label.c_str());
}
int ollama_start() {
  return answer(ollama::start_ollama());
}
int ollama_install() {
  return answer(ollama::install_ollama(), "installing Ollama...");
}

}  // namespace orvane::cli
