// The ws:// transport: WebSocket over plain TCP.
#include <boost/asio/connect.hpp>

#include "websocket/beast_connection.h"

namespace orvane::websocket {

awaitable<Result<tcp::socket>> connect_tcp(WsEndpoint endpoint) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(endpoint.host, endpoint.port, net::as_tuple(net::use_awaitable));
  if (rec) co_return make_error(rec.message());
  tcp::socket socket(ex);
  auto [cec, connected] = co_await net::async_connect(socket, results, net::as_tuple(net::use_awaitable));
  (void)connected;
  if (cec) co_return make_error(cec.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

awaitable<Result<std::shared_ptr<Connection>>> open_plain(WsEndpoint endpoint, std::optional<Proxy> proxy,
                                                          ConnectionLimits limits) {
  auto socket = co_await connect_route(endpoint, std::move(proxy));
  if (!socket) co_return socket.error();
  auto conn = std::make_shared<BeastConnection<tcp::socket>>(nullptr, limits, std::move(socket.value()));
  auto shaken = co_await conn->handshake(endpoint);
  if (!shaken) co_return shaken.error();
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace orvane::websocket
