// The connection loop: keeps the agent connected to the cloud for the life of the process,
// announces the agent, sends heartbeats, serves the server's messages and reconnects after every
// failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/agent_state.h"
#include "core/async.h"
#include "core/event_sink.h"
#include "core/json_util.h"
#include "ollama/client.h"
#include "tasks/dispatcher.h"
#include "websocket/connection.h"
#include "websocket/handler.h"
#include "websocket/proxy.h"

namespace orvane::websocket {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{30'000};
inline constexpr std::chrono::milliseconds kReconnectDelay{5'000};
// The whole opening of a connection (TCP, TLS and the handshake together) must end within this.
inline constexpr std::chrono::milliseconds kOpenTimeout{30'000};

// True when the environment sets ORVANE_ALLOW_INSECURE_LINK to "1".
bool insecure_link_allowed();

// Everything the loop uses besides the state, event sink, URL and token. The defaults are the product's;
// tests shorten the timers and point the clients at loopback fakes.
struct LoopOptions {
  std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
  std::chrono::milliseconds open_timeout = kOpenTimeout;
  std::chrono::milliseconds write_stall = kWriteStallLimit;  // a write taking nothing this long ends the link
  bool allow_insecure_link = insecure_link_allowed();        // ws:// also to hosts that are not this computer
  ollama::Client ollama{};         // the registration and heartbeat probes, and model pulls
  tasks::TaskContext tasks{};      // what assigned tasks may use
  TaskRunner run_task;             // empty: the task dispatcher with `tasks`
  std::function<json()> hardware;  // empty: the hardware probe
  std::size_t max_message = 0;     // 0: kMaxMessageBytes
  // The proxy variables; empty: read from the process environment when the loop starts.
  std::optional<ProxyEnvironment> proxy_environment;
};

// Runs forever. Writes ws_connected and status on every connect and disconnect and emits
// agent-status each time; reports nothing to its caller and never throws.
awaitable<void> connect_loop(std::shared_ptr<AgentState> state, std::shared_ptr<EventSink> events,
                             std::string server_url, std::string device_token, LoopOptions options = {});

}  // namespace orvane::websocket
