// The way to the cloud's TCP port: straight to the host, or through an HTTP proxy's CONNECT tunnel.
// Asio only (no Beast), so the transports and the diagnostics can share it cheaply.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "core/async.h"
#include "core/result.h"
#include "websocket/protocol.h"
#include "websocket/proxy.h"

namespace orvane::websocket {

using tcp = net::ip::tcp;

// Resolves the endpoint's host and connects to each address in turn. With
// `loopback_only`, a host with any address that is not loopback fails before anything is sent.
awaitable<Result<tcp::socket>> connect_tcp(WsEndpoint endpoint, bool loopback_only = false);

// The proxy's answer to a CONNECT may not be longer than this (status line and headers).
inline constexpr std::size_t kProxyAnswerLimit = 16 * 1024;

// Asks the proxy that `socket` is connected to for a tunnel to the endpoint's host and port, and
// reads its answer. Succeeds on a 2xx answer; afterwards the socket carries the tunnel. Every error
// names the proxy by its address alone; a refusal quotes the proxy's status line.
awaitable<Result<void>> open_tunnel(tcp::socket& socket, const WsEndpoint& endpoint, const Proxy& proxy);

// A TCP connection that reaches the endpoint: direct without a proxy (the host is resolved here);
// with one, to the proxy and through its tunnel (the proxy resolves the host, this process does not).
awaitable<Result<tcp::socket>> connect_route(WsEndpoint endpoint, std::optional<Proxy> proxy);

}  // namespace orvane::websocket
