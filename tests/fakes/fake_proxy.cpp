/*
 * Runs a small proxy whose accept loop, sessions and relays are coroutines on one io_context
 * thread. A session reads one request head, records it, and then answers, waits, closes or tunnels
 * according to the mode it copied at that moment. In a tunnel, two relays, one per direction, take
 * over the sockets after the session has sent its 200. Mode, answer, requests and the tunnel count
 * are shared with the test's threads under one mutex, while the socket list stays on the server
 * thread. The destructor hands its closing work to that thread and then joins it.
 */
#include "fakes/fake_proxy.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fakes/wait_for_change.h"

namespace orvane::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;

// The head comes without its closing blank line, so the last header has no line end. For it find
// returns npos, substr takes the rest, and the loop stops after that header.
ProxyRequest parse_request(std::string_view head) {
  ProxyRequest request;
  auto eol = head.find("\r\n");
  request.request_line = std::string(head.substr(0, eol));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const auto colon = line.find(':');
    // Splitting at the first colon keeps later ones in the value: "Host: a:443" gives "Host" and
    // "a:443". A line without a colon is skipped.
    if (colon != std::string_view::npos)
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// The port of "CONNECT host:port HTTP/1.1", 0 when there is none.
unsigned short target_port(const std::string& request_line) {
  // For "CONNECT cloud.example:443 HTTP/1.1" the spaces are at 7 and 25, so the target is the 17
  // characters from 8. With a single space both searches meet at the same place and the result is
  // 0.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return 0;
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last colon is the one before the port, even in "[::1]:443".
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return 0;
  // stoi throws when no number follows the colon or it does not fit an int; both end as 0.
  try {
    return static_cast<unsigned short>(std::stoi(target.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::optional<std::string> ProxyRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeProxy::Impl {
  // Port 0 lets the system choose. The acceptor is bound and listening once constructed, so
  // clients can connect before the thread runs.
  explicit Impl(const std::string& listen_address)
      : acceptor(io, tcp::endpoint(net::ip::make_address(listen_address), 0)), address(listen_address) {}
  net::io_context io;
  tcp::acceptor acceptor;
  const std::string address;
  // Must stay declared after acceptor, since members are initialised in declaration order. Being
  // const, it can be read without the mutex.
  const unsigned short port = acceptor.local_endpoint().port();
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t generation = 0;
  ProxyMode mode = ProxyMode::tunnel;
  std::string answer;
  std::vector<ProxyRequest> requests;
  int tunnels = 0;
  // Weak, so that a finished connection's socket is freed; the sessions and relays are the owners.
  // The destructor uses the list to reach those still open.
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // server thread only

  // Call with mu held: it guards generation, which wait_until hands to wait_for_change along with
  // cv.
  void changed() {
    ++generation;
    cv.notify_all();
  }

  std::shared_ptr<tcp::socket> keep(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    sockets.push_back(shared);
    return shared;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      // Closing the acceptor in the destructor ends the wait with an error, which ends the loop.
      if (ec) co_return;
      net::co_spawn(io, session(keep(std::move(socket))), net::detached);
    }
  }

  // The error_code overloads do not throw, so the second relay can close sockets that the first
  // has already closed.
  static void close(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Copies from one socket to the other until either ends, then closes both.
  static awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (rec) break;
      auto [wec, m] = co_await net::async_write(*to, net::buffer(buf, n), net::as_tuple(net::use_awaitable));
      (void)m;
      if (wec) break;
    }
    // Closing both also ends the opposite relay's pending read, so neither direction outlives the
    // other.
    close(*from);
    close(*to);
  }

  awaitable<void> session(std::shared_ptr<tcp::socket> client) {
    std::string in;
    // The read may go past the blank line. head_size counts up to and including it, and anything
    // further stays in the buffer for the tunnel. A head over 65536 bytes fails here and is not
    // recorded.
    auto [ec, head_size] = co_await net::async_read_until(*client, net::dynamic_buffer(in, 65536), "\r\n\r\n",
                                                          net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    ProxyRequest request = parse_request(std::string_view(in.data(), head_size - 4));
    ProxyMode how;
    std::string fixed;
    {
      // Mode and answer are copied together with the recording, so a later set_mode does not
      // affect this connection. The lock is released before the next co_await.
      std::lock_guard lock(mu);
      requests.push_back(request);
      how = mode;
      fixed = answer;
      changed();
    }
    if (how == ProxyMode::close) {
      close(*client);
      co_return;
    }
    if (how == ProxyMode::silent) {
      // Reading and discarding is how the session notices that the client has gone.
      char buf[1024];
      for (;;) {
        auto [rec, n] = co_await client->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        (void)n;
        if (rec) co_return;
      }
    }
    if (how == ProxyMode::answer) {
      co_await net::async_write(*client, net::buffer(fixed), net::as_tuple(net::use_awaitable));
      close(*client);
      co_return;
    }
    const unsigned short port = target_port(request.request_line);
    auto server = keep(tcp::socket(io));
    auto [cec] = co_await server->async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                                net::as_tuple(net::use_awaitable));
    // A failed connect and a method other than CONNECT both get 502 and leave the tunnel count
    // alone.
    if (cec || !request.request_line.starts_with("CONNECT ")) {
      std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await net::async_write(*client, net::buffer(refusal), net::as_tuple(net::use_awaitable));
      close(*client);
      co_return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, n] = co_await net::async_write(*client, net::buffer(ok), net::as_tuple(net::use_awaitable));
    (void)n;
    if (wec) co_return;
    {
      // Counted after the 200 is written, so a client may see its answer slightly before tunnels()
      // rises; wait_until covers that gap.
      std::lock_guard lock(mu);
      ++tunnels;
      changed();
    }
    // Whatever the client sent after its request already belongs to the server.
    if (in.size() > head_size) {
      // Must finish before the relays start, or bytes read later could overtake these. With a
      // 60-byte head and 100 bytes read, 40 are sent on.
      co_await net::async_write(*server, net::buffer(in.data() + head_size, in.size() - head_size),
                                net::as_tuple(net::use_awaitable));
    }
    net::co_spawn(io, relay(client, server), net::detached);
    net::co_spawn(io, relay(server, client), net::detached);
  }
};

FakeProxy::FakeProxy(const std::string& listen_address) : impl_(std::make_unique<Impl>(listen_address)) {
  // Queued before the thread starts, because run() returns at once when it has no work.
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeProxy::~FakeProxy() {
  // Posted because the acceptor and sockets are in use on the server thread. The join must come
  // before impl_ is freed, as the thread holds a plain pointer to it.
  net::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& weak : impl->sockets) {
      if (auto socket = weak.lock()) Impl::close(*socket);
    }
    impl->io.stop();
  });
  impl_->thread.join();
}

unsigned short FakeProxy::port() const {
  return impl_->port;
}

std::string FakeProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + impl_->address + ":" +
         std::to_string(port());
}

void FakeProxy::set_mode(ProxyMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

void FakeProxy::set_answer(std::string raw) {
  std::lock_guard lock(impl_->mu);
  // Switching mode and answer under one lock keeps a session from pairing the new mode with the
  // old answer.
  impl_->mode = ProxyMode::answer;
  impl_->answer = std::move(raw);
}

std::vector<ProxyRequest> FakeProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeProxy::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

bool FakeProxy::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  return wait_for_change(impl_->mu, impl_->cv, impl_->generation, pred, timeout);
}

}  // namespace orvane::testing
