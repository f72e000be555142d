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
// Messages read from the cloud and not yet handled may hold this many bytes before the next read
// waits for the loop to take one: what a burst of messages during a long task costs is bounded by
// this plus one message read on top of it and the one being handled, whatever the count.
inline constexpr std::size_t kQueuedBytesLimit = kMaxMessageBytes;

// What the queue between the reader and the serving loop holds, told to QueueProbe after every
// change (tests watch it).
struct QueueState {
  std::size_t bytes = 0;     // payload bytes of the frames read and not yet taken by the loop
  bool reader_held = false;  // the reader waits for room before reading the next frame
};
using QueueProbe = std::function<void(QueueState)>;

// True when the environment sets ORVANE_ALLOW_INSECURE_LINK to "1".
bool insecure_link_allowed();

// Everything the loop uses besides the state, event sink, URL and token. The defaults are the product's;
// tests shorten the timers and point the clients at loopback fakes.
struct LoopOptions {
  std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
  std::chrono::milliseconds open_timeout = kOpenTimeout;
  std::chrono::milliseconds write_stall = kWriteStallLimit;  // a write taking nothing this long ends the link
  TcpLiveness liveness = kLinkLiveness;  // how soon the kernel gives up a link that drops every packet
  std::size_t queued_bytes = kQueuedBytesLimit;        // see kQueuedBytesLimit
  QueueProbe queue_probe;                              // empty: nobody watches
  bool allow_insecure_link = insecure_link_allowed();  // ws:// also to hosts that are not this computer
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
