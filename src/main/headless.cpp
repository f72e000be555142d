// The agent without window or tray: the shared runtime with an event sink that only logs the events,
// until SIGINT or SIGTERM.
#include <csignal>
#include <future>
#include <iostream>
#include <optional>

#include <boost/asio/signal_set.hpp>

#include "core/logging.h"
#include "core/version.h"
#include "credential/credential.h"
#include "credential/token_file.h"
#include "main/cli_commands.h"
#include "main/runtime.h"

namespace orvane::cli {
namespace {

class LoggingSink final : public EventSink {
 public:
  void emit(const std::string& event, const json& payload) override {
    // Written out only when the line is logged: a payload can be as large as a cloud message.
    if (auto log = log::agent(); log->should_log(spdlog::level::debug))
      log->debug("event {} {}", event, dump_compact(payload));
  }
};

}  // namespace

int run_headless(const AgentOptions& options) {
  auto found = headless_token(options.token_sources);
  if (!found) {
    std::cerr << found.error_text() << "\n";
    return kExitConfigError;
  }
  std::optional<std::string> token;
  std::string source;
  if (*found) {
    token = std::move((*found)->token);
    source = std::move((*found)->source);
  }
  auto store = make_secret_service_store();
  // Asked here, before the runtime starts: a run with no token anywhere would otherwise wait for
  // ever doing nothing (and look active under systemd), since nothing else can give it one.
  if (!token) token = store->read();
  if (!token) {
    log::agent()->error(no_token_message(options.token_sources));
    return kExitConfigError;
  }
  AgentRuntime& runtime =
      AgentRuntime::create_for_process(options.server_url.value_or(build::kDefaultServerUrl),
                                       std::make_shared<LoggingSink>(), std::move(store));
  log::agent()->info("Orvane Agent {} starting (headless)", build::kVersionText);
  if (source.empty())
    log::agent()->info("Loaded device token from keychain");
  else
    log::agent()->info("Using device token from {}", source);
  runtime.start_background_tasks(std::move(token));

  std::promise<void> stop_requested;
  net::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (!ec) log::agent()->info("Received signal {}, stopping", signo);
    stop_requested.set_value();
  });
  runtime.start_workers();
  stop_requested.get_future().wait();
  runtime.stop();
  return 0;
}

}  // namespace orvane::cli
