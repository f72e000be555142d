// The ws:// transport: WebSocket over plain TCP.
#include "websocket/beast_connection.h"

namespace orvane::websocket {
awaitable<Result<std::shared_ptr<Connection>>> open_plain(WsEndpoint endpoint, std::optional<Proxy> proxy,
                                                          ConnectionLimits limits, bool any_host) {
  // A proxy is never used for this computer, so a proxied ws:// link always leaves it unencrypted.
  if (proxy && !any_host) {
    co_return make_error("an unencrypted ws:// link may only go to this computer, and " + endpoint.host +
                         " is reached through the proxy " + proxy->address() +
                         ": use an https:// server URL (wss://), or set " + kInsecureLinkVariable + "=1");
  }
  // (Not a conditional expression: g++ 12 mishandles co_await inside one.)
  Result<tcp::socket> socket = make_error("not connected");
  if (proxy) {
    socket = co_await connect_route(endpoint, std::move(proxy));
  } else {
    socket = co_await connect_tcp(endpoint, !any_host);
  }
  if (!socket) co_return socket.error();
  set_tcp_liveness(socket.value().native_handle(), limits.liveness);  // best effort
  auto conn = std::make_shared<BeastConnection<tcp::socket>>(nullptr, limits, std::move(socket.value()));
  auto shaken = co_await conn->handshake(endpoint);
  if (!shaken) co_return shaken.error();
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace orvane::websocket
