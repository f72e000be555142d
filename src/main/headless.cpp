// The agent without window or tray: the shared runtime with an application handle that only logs
// events, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/signal_set.hpp>

#include "core/logging.h"
#include "core/version.h"
#include "credential/credential.h"
#include "main/cli_commands.h"
#include "main/runtime.h"

namespace orvane::cli {
namespace {

constexpr const char* kTokenVariable = "ORVANE_DEVICE_TOKEN";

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

// ORVANE_DEVICE_TOKEN, when set and not empty, replaces the stored token for this run. It is removed
// from the environment (before any thread starts) so that no child program inherits it.
std::optional<std::string> take_token_from_environment() {
  const char* value = std::getenv(kTokenVariable);
  std::optional<std::string> token;
  if (value != nullptr && *value != '\0') token.emplace(value);
  ::unsetenv(kTokenVariable);
  return token;
}

}  // namespace

int run_headless(const AgentOptions& options) {
  auto token = take_token_from_environment();
  AgentRuntime runtime;
  auto app = std::make_shared<HeadlessApp>(options.server_url.value_or(build::kDefaultServerUrl));
  log::agent()->info("Orvane Agent {} starting (headless)", build::kVersionText);

  runtime.attach(app, make_secret_service_store());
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
