// Start-up of the agent's background work, shared by the desktop and headless forms.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/agent_state.h"
#include "core/async.h"
#include "ollama/client.h"
#include "websocket/cloud_link.h"

namespace orvane {

struct StartupOptions {
  ollama::Client ollama{};  // the local model server to probe
  // Starts the connection loop once per run; the same object serves set_device_token. Without it
  // no credential task runs.
  std::shared_ptr<CloudLink> link;
  // A token to use instead of the credential store's (ORVANE_DEVICE_TOKEN or the systemd credential
  // in a headless run).
  std::optional<std::string> override_token;
};

// The start-up Ollama probe: sets ollama_available when the server answers, logs the outcome once.
awaitable<void> ollama_probe(std::shared_ptr<AgentState> state, ollama::Client client);

// Starts the background tasks of a new run on `ex`, in this order: the credential task, then the
// Ollama probe. None of them is awaited.
void start_background_tasks(const net::any_io_executor& ex, const std::shared_ptr<AgentState>& state,
                            const StartupOptions& options);

}  // namespace orvane
