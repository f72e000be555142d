// The agent without window or tray: the same state and background work, until SIGINT or SIGTERM.
#include <csignal>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/logging.h"
#include "core/version.h"
#include "credential/credential.h"
#include "main/cli_commands.h"
#include "main/startup.h"
#include "main/token_source.h"

namespace orvane::cli {
namespace {

class HeadlessApp final : public AppHandle {
 public:
  explicit HeadlessApp(std::string server_url) : state_(std::move(server_url)) {}
  AgentState& state() override { return state_; }
  void emit(const std::string& event, const json& payload) override {
    log::agent()->debug("event {} {}", event, dump_compact(payload));
  }

 private:
  AgentState state_;
};

}  // namespace

int run_agent(const AgentOptions& options) {
  // Before any thread starts: ORVANE_DEVICE_TOKEN leaves the environment here.
  auto token = headless_token(take_token_sources_from_environment());
  if (!token) {
    std::cerr << token.error_text() << "\n";
    return kExitConfigError;
  }
  net::io_context io;
  auto app = std::make_shared<HeadlessApp>(options.server_url.value_or(build::kDefaultServerUrl));
  log::agent()->info("Orvane Agent {} starting{}", build::kVersionText,
                     options.headless ? " (headless)" : "");

  StartupOptions startup;
  startup.link = std::make_shared<CloudLink>(io.get_executor(), app, make_secret_service_store());
  if (*token) {
    log::agent()->info("Using device token from {}", (*token)->source);
    startup.override_token = std::move((*token)->token);
  }
  start_background_tasks(io.get_executor(), app, startup);

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (!ec) log::agent()->info("Received signal {}, stopping", signo);
    io.stop();
  });

  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i)
    threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads)
    t.join();
  return 0;
}

}  // namespace orvane::cli
