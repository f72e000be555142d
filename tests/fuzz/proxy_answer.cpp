// The proxy's answer to the cloud link's CONNECT, read by open_tunnel over a real loopback connection:
// a stand-in proxy takes the tunnel request, sends the input as its answer and closes its side.
//
// Checks: a tunnel opens only on an HTTP/1.x status line with a 2xx code, an answer that ends with the
// blank line and nothing after it, within the answer limit; every error names the proxy by its
// address and nothing else of its URL (its password), and holds no control character or more than a
// cut piece of what the proxy sent; nothing escapes. The tunnel request itself is one CONNECT with its
// Host and Proxy-Authorization headers.
#include <sys/socket.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "fuzz/fuzz_support.h"
#include "websocket/route.h"

namespace orvane::fuzz {
namespace {

using tcp = net::ip::tcp;

constexpr const char* kPassword = "s3cret-pw";

net::io_context* io = nullptr;
tcp::acceptor* acceptor = nullptr;

// Closed with a reset rather than a FIN, so that a long run leaves no TIME_WAIT sockets behind.
void reset(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(net::socket_base::linger(true, 0), ec);
  s.close(ec);
}

awaitable<void> stand_in_proxy(tcp::socket& s, std::string_view answer, std::string expected_request) {
  std::string request;
  auto [ec, n] = co_await net::async_read_until(s, net::dynamic_buffer(request), "\r\n\r\n",
                                                net::as_tuple(net::use_awaitable));
  check(!ec && request.size() == n && request == expected_request,
        "the tunnel request is not the one expected", request);
  auto [wec, written] = co_await net::async_write(s, net::buffer(answer.data(), answer.size()),
                                                  net::as_tuple(net::use_awaitable));
  (void)written;
  (void)wec;  // the agent may stop reading before the end, and close
  boost::system::error_code sec;
  s.shutdown(tcp::socket::shutdown_send, sec);
}

unsigned status_code(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || answer[8] != ' ') return 0;
  unsigned code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    code = code * 10 + static_cast<unsigned>(answer[i] - '0');
  }
  return code;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace orvane;
  using namespace orvane::fuzz;
  quiet_logs();
  io = new net::io_context;
  acceptor = new tcp::acceptor(*io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  const std::string_view answer = as_text(data, size);

  websocket::Proxy proxy;
  proxy.host = "127.0.0.1";
  proxy.port = std::to_string(acceptor->local_endpoint().port());
  proxy.has_credentials = true;
  proxy.user = "agent";
  proxy.password = kPassword;
  proxy.variable = "https_proxy";
  websocket::WsEndpoint endpoint;
  endpoint.tls = true;
  endpoint.host = "cloud.example";
  endpoint.port = "443";
  endpoint.host_header = "cloud.example";
  endpoint.target = "/ws";

  // libFuzzer's timeout alarm (SIGALRM every second) would interrupt the blocking connect and accept
  // with EINTR: it waits until both are done.
  sigset_t alarm, before;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &before);
  tcp::socket client(*io);
  client.connect(acceptor->local_endpoint());
  tcp::socket server = acceptor->accept();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::optional<Result<void>> outcome;
  net::co_spawn(*io, stand_in_proxy(server, answer, websocket::connect_request(endpoint, proxy)),
                [](std::exception_ptr e) {
                  if (e) fail_with(e);
                });
  net::co_spawn(*io, websocket::open_tunnel(client, endpoint, proxy),
                [&](std::exception_ptr e, Result<void> r) {
                  if (e) fail_with(e);
                  outcome = std::move(r);
                  // The agent drops a connection whose tunnel failed; the proxy's write then ends too.
                  if (!*outcome) reset(client);
                });
  io->restart();
  io->run();
  reset(client);
  reset(server);
  check(outcome.has_value(), "the tunnel's answer was never read");

  const std::size_t end = answer.find("\r\n\r\n");
  if (*outcome) {
    const unsigned code = status_code(answer);
    check(code >= 200 && code <= 299, "a tunnel opened on an answer that is not 2xx");
    check(end != std::string_view::npos, "a tunnel opened on an answer without its end");
    // Data after the answer is refused when it came with it; bytes that arrive later belong to the
    // tunnel (the TLS handshake then fails on them), so only the head itself is bounded here.
    check(end + 4 <= websocket::kProxyAnswerLimit, "a tunnel opened on an over-long answer");
    return 0;
  }
  const std::string text = outcome->error_text();
  check(text.starts_with("the proxy " + proxy.address()), "an error that does not name the proxy", text);
  if (answer.find(kPassword) == std::string_view::npos)
    check(text.find(kPassword) == std::string::npos, "an error shows the proxy's password");
  for (char c : text)
    check(static_cast<unsigned char>(c) >= ' ' && c != 0x7f, "an error with a control character", text);
  // At most the cut piece, each byte escaped as "\xHH", and the sentence around it.
  check(text.size() <= 4 * log::kOutsideTextLimit + 400, "an error quotes too much of the answer");
  return 0;
}
