// The desktop agent: the shared runtime behind the GTK/WebKit shell, whose main loop runs on this
// thread until the user quits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/logging.h"
#include "core/process.h"
#include "core/version.h"
#include "main/cli_commands.h"
#include "main/runtime.h"
#include "shell/desktop_shell.h"

namespace orvane::cli {
namespace {

// Building or running the shell failed: the one way the agent stops on its own.
int fail(const std::string& reason) {
  std::cerr << "error while running Orvane Agent: " << reason << std::endl;
  return 1;
}

// Ends the process at once: running tasks are abandoned, nothing is saved or sent.
[[noreturn]] void end_process(int code) {
  end_running_children(SIGKILL);  // a running task's child programs end with the agent
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int run_desktop(const AgentOptions& options) {
  auto manifest = shell::load_manifest();
  if (!manifest) return fail(manifest.error_text());

  shell::ShellOptions shell_options;
  shell_options.automation = options.automation;
  // Tests only: a grace period they can wait out.
  if (const char* grace = std::getenv(shell::kWindowGraceVariable); grace && *grace) {
    char* end = nullptr;
    const long ms = std::strtol(grace, &end, 10);
    if (end && *end == '\0' && ms >= 0) shell_options.window_grace = std::chrono::milliseconds(ms);
  }
  auto opened = shell::DesktopShell::open(std::move(*manifest), shell_options);
  if (!opened) return fail(opened.error_text());
  std::shared_ptr<shell::DesktopShell> desktop = std::move(*opened);
  log::agent()->info("Orvane Agent {} starting", build::kVersionText);

  AgentRuntime* runtime = &AgentRuntime::create_for_process(
      options.server_url.value_or(build::kDefaultServerUrl), desktop, make_secret_service_store());
  // The tray's pause toggle, run by the shell on the runtime.
  auto toggle_pause = [runtime] {
    const AgentStatus status = runtime->state().toggle_pause();
    log::agent()->info("Status toggled from the tray: {}", to_text(status));
  };
  desktop->serve(runtime->router(), runtime->executor(), std::move(toggle_pause));

  auto ran = desktop->run([runtime] {
    runtime->start_background_tasks();
    runtime->start_workers();
  });
  if (!ran) {
    std::cerr << "error while running Orvane Agent: " << ran.error_text() << std::endl;
    end_process(1);
  }
  log::agent()->info("Quit");
  end_process(*ran);
}

}  // namespace orvane::cli
