// A one-off check of the way to the cloud, step by step, for diagnostics: the server URL, the proxy,
// name resolution, TCP (and the proxy's tunnel), TLS with the certificate checked, and the WebSocket
// opening handshake with the device token. Each step has a deadline of its own and the whole check a
// budget, so it ends in bounded time however silent the hosts are. No text it makes shows the device
// token or the proxy's credentials.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "websocket/proxy.h"

namespace orvane::websocket {

struct ProbeStep {
  enum class State { ok, failed, not_checked };
  State state = State::not_checked;
  std::string detail;
};

struct LinkReport {
  ProbeStep server_url;
  ProbeStep proxy;
  ProbeStep resolution;
  ProbeStep tcp;
  ProbeStep tls;
  ProbeStep handshake;
  bool proxied = false;
  std::optional<unsigned> http_status;  // the HTTP status of a declined opening handshake
  bool no_token = false;                // the handshake was not tried: there was no token
  bool abandoned_work = false;          // a step that ran out of time may still be running on a thread
};

struct LinkProbeOptions {
  std::string server_url;
  // Asked just before the handshake (it may wait for a credential store); nothing: no token.
  std::function<std::optional<std::string>()> token;
  ProxyEnvironment proxy_environment;
  std::chrono::milliseconds step_limit{3'000};       // resolution, TCP with the tunnel, TLS
  std::chrono::milliseconds handshake_limit{5'000};  // the whole opening again, with the token
  std::chrono::milliseconds budget{9'000};           // all steps together
};

// Runs the steps in order on the calling thread; a step after a failed one is not checked.
LinkReport probe_link(const LinkProbeOptions& options);

}  // namespace orvane::websocket
