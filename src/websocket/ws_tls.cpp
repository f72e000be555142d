// The wss:// transport: WebSocket over TLS, verified against the system trust store (which
// SSL_CERT_FILE / SSL_CERT_DIR can replace) and the URL's host name or address.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket/beast_connection.h"

namespace orvane::websocket {

using TlsStream = net::ssl::stream<tcp::socket>;

awaitable<Result<std::shared_ptr<Connection>>> open_tls(WsEndpoint endpoint, ConnectionLimits limits) {
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return make_error("cannot load the system trust store: " + ec.message());
  context->set_verify_mode(net::ssl::verify_peer);

  auto socket = co_await connect_tcp(endpoint);
  if (!socket) co_return socket.error();
  auto conn =
      std::make_shared<BeastConnection<TlsStream>>(context, limits, std::move(socket.value()), *context);

  SSL* ssl = conn->ws().next_layer().native_handle();
  boost::system::error_code not_ip;
  net::ip::make_address(endpoint.host, not_ip);
  if (not_ip) {
    SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());  // SNI: names only, never addresses
    SSL_set1_host(ssl, endpoint.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str());
  }

  auto [hec] = co_await conn->ws().next_layer().async_handshake(net::ssl::stream_base::client,
                                                                net::as_tuple(net::use_awaitable));
  if (hec) {
    std::string text = hec.message();
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
    co_return make_error(std::move(text));
  }

  auto shaken = co_await conn->handshake(endpoint);
  if (!shaken) co_return shaken.error();
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace orvane::websocket
