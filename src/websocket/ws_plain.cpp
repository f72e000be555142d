// The ws:// transport: WebSocket over plain TCP.
#include <boost/asio/connect.hpp>

#include "websocket/beast_connection.h"

namespace orvane::websocket {
namespace {

// The resolved addresses are judged, and the same ones connected to: a name cannot pass as this
// computer and then lead elsewhere.
Result<void> only_loopback(const WsEndpoint& endpoint, const tcp::resolver::results_type& results) {
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (loopback_address(address)) continue;
    return make_error("an unencrypted ws:// link may only go to this computer, and " + endpoint.host +
                      " resolves to " + address.to_string() +
                      ": use an https:// server URL (wss://), or set " + kInsecureLinkVariable + "=1");
  }
  return {};
}

}  // namespace

bool loopback_address(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

awaitable<Result<tcp::socket>> connect_tcp(WsEndpoint endpoint, bool loopback_only) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(endpoint.host, endpoint.port, net::as_tuple(net::use_awaitable));
  if (rec) co_return make_error(rec.message());
  if (loopback_only) {
    if (auto checked = only_loopback(endpoint, results); !checked) co_return checked.error();
  }
  tcp::socket socket(ex);
  auto [cec, connected] = co_await net::async_connect(socket, results, net::as_tuple(net::use_awaitable));
  (void)connected;
  if (cec) co_return make_error(cec.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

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
