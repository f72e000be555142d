/*
 * Tells loopback addresses from others, and hands an endpoint to the TLS or the plain opening by
 * its tls flag.
 */
#include "websocket/connection.h"

namespace orvane::websocket {

bool loopback_address(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

awaitable<Result<std::shared_ptr<Connection>>> open_connection(WsEndpoint endpoint,
                                                               std::optional<Proxy> proxy,
                                                               ConnectionLimits limits, bool any_plain_host) {
  // (Not a conditional expression: g++ 12 mishandles co_await inside one.)
  if (endpoint.tls) co_return co_await open_tls(std::move(endpoint), std::move(proxy), limits);
  // Only this path takes any_plain_host; the TLS one has no loopback restriction to lift.
  co_return co_await open_plain(std::move(endpoint), std::move(proxy), limits, any_plain_host);
}

}  // namespace orvane::websocket
