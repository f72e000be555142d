// The wss:// transport: WebSocket over TLS, verified against the system trust store (which
// SSL_CERT_FILE / SSL_CERT_DIR can replace) and the URL's host name or address. Through a proxy the
// TLS session runs inside the tunnel and is still checked against the cloud's host, not the proxy.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket/beast_connection.h"
#include "websocket/tls_client.h"

namespace orvane::websocket {

using TlsStream = net::ssl::stream<tcp::socket>;

awaitable<Result<std::shared_ptr<Connection>>> open_tls(WsEndpoint endpoint, std::optional<Proxy> proxy,
                                                        ConnectionLimits limits) {
  auto context = make_tls_client_context();
  if (!context) co_return context.error();

  auto socket = co_await connect_route(endpoint, std::move(proxy));
  if (!socket) co_return socket.error();
  set_tcp_liveness(socket.value().native_handle(), limits.liveness);  // best effort
  auto conn =
      std::make_shared<BeastConnection<TlsStream>>(*context, limits, std::move(socket.value()), **context);

  SSL* ssl = conn->ws().next_layer().native_handle();
  expect_peer(ssl, endpoint.host);
  auto [hec] = co_await conn->ws().next_layer().async_handshake(net::ssl::stream_base::client,
                                                                net::as_tuple(net::use_awaitable));
  if (hec) co_return make_error(tls_failure_text(hec, ssl));

  auto shaken = co_await conn->handshake(endpoint);
  if (!shaken) co_return shaken.error();
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace orvane::websocket
