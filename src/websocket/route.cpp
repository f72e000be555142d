#include "websocket/route.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "core/logging.h"
#include "websocket/connection.h"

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

// The status code of an HTTP status line ("HTTP/1.1 200 Connection established"); 0 when the line
// is not one.
unsigned status_code(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return 0;
  unsigned code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + static_cast<unsigned>(line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return 0;
  return code;
}

}  // namespace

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

awaitable<Result<void>> open_tunnel(tcp::socket& socket, const WsEndpoint& endpoint, const Proxy& proxy) {
  const std::string name = "the proxy " + proxy.address();
  const std::string request = connect_request(endpoint, proxy);
  auto [wec, written] =
      co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
  (void)written;
  if (wec) co_return make_error(name + ": " + wec.message());

  std::string answer;
  auto [rec, head_size] = co_await net::async_read_until(
      socket, net::dynamic_buffer(answer, kProxyAnswerLimit), "\r\n\r\n", net::as_tuple(net::use_awaitable));
  if (rec == net::error::eof)
    co_return make_error(name + " closed the connection without answering the tunnel request");
  if (rec == net::error::not_found)
    co_return make_error(name + " answered the tunnel request at too great a length");
  if (rec) co_return make_error(name + ": " + rec.message());

  const std::string_view head(answer.data(), head_size);
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const unsigned code = status_code(line);
  if (code == 0)
    co_return make_error(name + " answered the tunnel request with something that is not HTTP: \"" +
                         log::outside(line) + "\"");
  if (code < 200 || code > 299) {
    std::string text = name + " refused the tunnel: \"" + log::outside(line) + "\"";
    if (code == 407) {
      text += proxy.has_credentials
                  ? " (it did not accept the user name and password given in " + proxy.variable + ")"
                  : " (it wants a user name and password: give them in " + proxy.variable +
                        " as http://user:password@host:port)";
    }
    co_return make_error(std::move(text));
  }
  // Nothing may follow the answer before the server speaks through the tunnel.
  if (answer.size() > head_size) co_return make_error(name + " sent data after opening the tunnel");
  co_return Result<void>{};
}

awaitable<Result<tcp::socket>> connect_route(WsEndpoint endpoint, std::optional<Proxy> proxy) {
  if (!proxy) co_return co_await connect_tcp(std::move(endpoint));
  WsEndpoint hop;
  hop.host = proxy->host;
  hop.port = proxy->port;
  auto socket = co_await connect_tcp(std::move(hop));
  if (!socket)
    co_return make_error("cannot reach the proxy " + proxy->address() + ": " + socket.error_text());
  auto tunnel = co_await open_tunnel(socket.value(), endpoint, *proxy);
  if (!tunnel) co_return tunnel.error();
  co_return std::move(socket.value());
}

}  // namespace orvane::websocket
