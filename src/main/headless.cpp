// The agent without window or tray: the same state and background work, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/logging.h"
#include "core/process.h"
#include "core/version.h"
#include "main/cli_commands.h"
#include "credential/credential.h"
#include "main/startup.h"

namespace orvane::cli {
namespace {

constexpr const char* kTokenVariable = "ORVANE_DEVICE_TOKEN";

class HeadlessApp final : public AppHandle {
 public:
  explicit HeadlessApp(std::string server_url) : state_(std::move(server_url)) {}
  AgentState& state() override { return state_; }
  void emit(const std::string& event, const json& payload) override {
    // Written out only when the line is logged: a payload can be as large as a cloud message.
    if (auto log = log::agent(); log->should_log(spdlog::level::debug))
      log->debug("event {} {}", event, dump_compact(payload));
  }

 private:
  AgentState state_;
};

// ORVANE_DEVICE_TOKEN, when set and not empty, replaces the stored token for this run. It is removed
// from the environment (before any thread starts) so that no child program inherits it, and its value
// is overwritten first where it lies, since /proc/PID/environ shows the process's original block.
std::optional<std::string> take_token_from_environment() {
  char* value = std::getenv(kTokenVariable);
  std::optional<std::string> token;
  if (value != nullptr && *value != '\0') token.emplace(value);
  if (value != nullptr) ::explicit_bzero(value, std::strlen(value));
  ::unsetenv(kTokenVariable);
  return token;
}

}  // namespace

int run_agent(const AgentOptions& options) {
  net::io_context io;
  auto app = std::make_shared<HeadlessApp>(options.server_url.value_or(build::kDefaultServerUrl));
  log::agent()->info("Orvane Agent {} starting{}", build::kVersionText,
                     options.headless ? " (headless)" : "");

  StartupOptions startup;
  startup.link = std::make_shared<CloudLink>(io.get_executor(), app, make_secret_service_store());
  startup.override_token = take_token_from_environment();
  start_background_tasks(io.get_executor(), app, startup);

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (!ec) log::agent()->info("Received signal {}, stopping", signo);
    end_running_children(SIGTERM);  // a running task's child programs end with the agent
    io.stop();
  });

  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i)
    threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads)
    t.join();
  end_running_children(SIGKILL);  // whatever did not end on SIGTERM
  return 0;
}

}  // namespace orvane::cli
