/*
 * Tests the way to the server stage by stage and reports on each: URL, proxy choice, name
 * resolution, TCP connection with any proxy tunnel, TLS, and finally the real opening handshake
 * with the device token. probe_link blocks its caller and stops at the first stage that fails or
 * has no time left; later stages keep the "not checked" text they were given at the start.
 * Asynchronous steps run on a private io_context through run_step, while the name lookup gets its
 * own thread. The TCP and TLS stages share one socket, which is gone before the handshake stage
 * opens a connection of its own.
 */
#include "websocket/probe.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <spdlog/fmt/fmt.h>

#include "core/logging.h"
#include "websocket/connection.h"
#include "websocket/route.h"
#include "websocket/tls_client.h"

namespace orvane::websocket {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ProbeStep ok(std::string detail) {
  return {ProbeStep::State::ok, std::move(detail)};
}
ProbeStep failed(std::string detail) {
  return {ProbeStep::State::failed, std::move(detail)};
}
ProbeStep not_checked(std::string detail) {
  return {ProbeStep::State::not_checked, std::move(detail)};
}

std::string seconds_text(milliseconds d) {
  // Going through a double keeps fractions: 1500 ms is written as 1.5.
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

std::string no_answer(milliseconds limit) {
  return "no answer within " + seconds_text(limit) + " s";
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string address = ep.address().to_string();
  // IPv6 addresses get brackets, so that the port's colon stands apart from those of the address:
  // [::1]:443.
  return (ep.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(ep.port());
}

// Runs one asynchronous step on `io` for at most `limit`: its result, or nothing when it did not end
// in time. A late step is cancelled and given a moment to end; `stuck` is set when it did not, and
// `io` must not run again then.
template <class T>
std::optional<Result<T>> run_step(net::io_context& io, awaitable<Result<T>> op, milliseconds limit,
                                  bool& stuck) {
  // Shared with the completion handler, which stays inside `io` if the step never ends. The signal
  // must live as long as the operation bound to its slot, so it cannot be a plain local.
  struct State {
    net::cancellation_signal cancel;
    std::optional<Result<T>> value;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  net::co_spawn(io, std::move(op),
                net::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, Result<T> v) {
                  // Exceptions are turned into error results here, so callers see only three
                  // outcomes: a value, an error, or nothing for a timeout.
                  state->done = true;
                  if (!e) {
                    state->value = std::move(v);
                    return;
                  }
                  try {
                    std::rethrow_exception(e);
                  } catch (const boost::system::system_error& x) {
                    state->value = Result<T>(make_error(x.code().message()));
                  } catch (const std::exception& x) {
                    state->value = Result<T>(make_error(x.what()));
                  } catch (...) {
                    state->value = Result<T>(make_error("unknown failure"));
                  }
                }));
  // An io_context that ran out of work stays stopped, and run_for would return at once without
  // this restart. That is the state a finished earlier step leaves behind.
  io.restart();
  // Returns before the limit when the step ends early, as no work is left then.
  io.run_for(limit);
  if (state->done) return std::move(state->value);
  // A coroutine started by co_spawn reacts only to terminal cancellation unless it asks for more.
  state->cancel.emit(net::cancellation_type::terminal);
  io.restart();
  io.run_for(milliseconds(1'000));
  // A step that ends during the extra second still counts as a timeout: its result is dropped, but
  // `io` stays usable.
  if (!state->done) stuck = true;
  return std::nullopt;
}

// getaddrinfo on a thread of its own, waited for at most `limit` (a resolver that gets no answer can
// take far longer; the thread is then left to finish alone).
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  // Set last and under the mutex, so a waiter that sees it true finds the other fields filled.
  bool done = false;
  int rc = 0;
  // errno belongs to one thread, so its value has to be carried over for the EAI_SYSTEM case.
  int err = 0;
  std::vector<tcp::endpoint> endpoints;
};

std::optional<Result<std::vector<tcp::endpoint>>> resolve_within(const std::string& host,
                                                                 const std::string& port, milliseconds limit,
                                                                 bool& abandoned) {
  // The detached thread may outlast this call, so it shares ownership of the result and captures
  // copies of the host and port.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      // Read straight after the lookup, before another call can overwrite it.
      const int err = errno;
      std::vector<tcp::endpoint> endpoints;
      for (addrinfo* a = found; rc == 0 && a != nullptr; a = a->ai_next) {
        tcp::endpoint ep;
        // The size check keeps the raw copy within the endpoint's storage; resize then tells the
        // endpoint how many bytes are in use. A longer address is skipped.
        if (a->ai_addrlen <= ep.capacity()) {
          std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
          ep.resize(a->ai_addrlen);
          endpoints.push_back(ep);
        }
      }
      if (found != nullptr) ::freeaddrinfo(found);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->err = err;
      lookup->endpoints = std::move(endpoints);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Failing to start the thread becomes an ordinary lookup error, with nothing left running.
    return Result<std::vector<tcp::endpoint>>(make_error(e.what()));
  }
  std::unique_lock lock(lookup->mu);
  // The predicate covers both spurious wakeups and a lookup that finished before the wait began.
  if (!lookup->cv.wait_for(lock, limit, [&] { return lookup->done; })) {
    // Tells the caller that a thread is still at work after the report is done.
    abandoned = true;
    return std::nullopt;
  }
  // EAI_SYSTEM only says that the cause is in errno; the other codes have texts of their own.
  if (lookup->rc == EAI_SYSTEM)
    return Result<std::vector<tcp::endpoint>>(make_error(std::strerror(lookup->err)));
  if (lookup->rc != 0) return Result<std::vector<tcp::endpoint>>(make_error(::gai_strerror(lookup->rc)));
  if (lookup->endpoints.empty()) return Result<std::vector<tcp::endpoint>>(make_error("no addresses"));
  return std::move(lookup->endpoints);
}

// The socket stays with the caller, which goes on to use it for TLS. `connected_to` is filled once
// TCP is up and before the tunnel is opened, so the caller can tell the two kinds of failure apart
// even after a timeout.
awaitable<Result<void>> connect_step(tcp::socket& socket, std::vector<tcp::endpoint> endpoints,
                                     WsEndpoint endpoint, std::optional<Proxy> proxy,
                                     std::shared_ptr<std::string> connected_to) {
  // Tries the addresses in turn until one accepts; as_tuple delivers the error as a value instead
  // of an exception.
  auto [ec, reached] = co_await net::async_connect(socket, endpoints, net::as_tuple(net::use_awaitable));
  if (ec) co_return make_error(ec.message());
  *connected_to = endpoint_text(reached);
  if (proxy) {
    auto tunnel = co_await open_tunnel(socket, endpoint, *proxy);
    if (!tunnel) co_return tunnel.error();
  }
  co_return Result<void>{};
}

using TlsStream = net::ssl::stream<tcp::socket>;

awaitable<Result<std::string>> tls_step(TlsStream& stream, std::string host) {
  SSL* ssl = stream.native_handle();
  // The host is handed over before the handshake, because the peer's certificate is verified while
  // the handshake runs.
  expect_peer(ssl, host);
  auto [ec] =
      co_await stream.async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (ec) co_return make_error(tls_failure_text(ec, ssl));
  co_return std::string(SSL_get_version(ssl));
}

// The status of a declined opening handshake, as the transports write it: "... (HTTP 401)".
std::optional<unsigned> declined_status(const std::string& text) {
  // Takes the last occurrence, in case the text holds an earlier one. For "(HTTP 401)" the digits
  // begin 6 characters on, and the code grows from 4 to 40 to 401.
  const auto at = text.rfind("(HTTP ");
  if (at == std::string::npos) return std::nullopt;
  unsigned code = 0;
  std::size_t i = at + 6;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    code = code * 10 + static_cast<unsigned>(text[i] - '0');
  // No digit after the marker, or a number above 999 such as 1234, gives no status.
  if (i == at + 6 || code > 999) return std::nullopt;
  return code;
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  // Only the error code matters here; this overload does not throw for a host name.
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

LinkReport probe_link(const LinkProbeOptions& options) {
  LinkReport report;
  // A steady clock, so that setting the system time during the check does not move the deadline.
  const auto deadline = Clock::now() + options.budget;
  // What is left for a step: its own limit, cut to what remains of the budget.
  auto limit_for = [&](milliseconds own) {
    // With a step limit of 10 s and 3 s of budget left, the step gets 3 s. Past the deadline this
    // is negative, which is why callers test for zero or less before starting a step.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::min(own, left);
  };
  const std::string later = "not checked: an earlier step failed";
  const std::string out_of_time = "not checked: the check ran out of time";

  // Filled in advance, so that each early return below leaves a complete report.
  report.resolution = report.tcp = report.tls = report.handshake = not_checked(later);
  auto endpoint = handshake_endpoint(options.server_url, "");
  if (!endpoint) {
    report.server_url = failed(log::outside(options.server_url) + ": " + endpoint.error_text());
    report.proxy = not_checked(later);
    return report;
  }
  report.server_url = ok(log::outside(options.server_url));

  // The variable that applies to this URL's scheme. It is needed only to explain why a proxy that
  // is set is not used.
  const std::optional<EnvValue>& setting =
      endpoint->tls ? options.proxy_environment.https : options.proxy_environment.http;
  auto proxy = proxy_for(*endpoint, options.proxy_environment);
  if (!proxy) {
    report.proxy = failed(proxy.error_text());
    return report;
  }
  // Two layers: a failed result means the proxy could not be determined, and an empty optional
  // inside a good result means a direct connection.
  report.proxied = proxy->has_value();
  if (*proxy) {
    report.proxy = ok((*proxy)->address() + " (from " + (*proxy)->variable + ")" +
                      ((*proxy)->has_credentials ? ", with a user name and password" : ""));
  } else if (setting) {
    report.proxy = ok("none: " + setting->name + " is set, but " + endpoint->host +
                      (is_loopback_host(endpoint->host) ? " is a loopback host" : " is exempt by no_proxy"));
  } else {
    report.proxy = ok("none");
  }

  // Name resolution: of the proxy when there is one (it resolves the cloud's name itself).
  const std::string name = *proxy ? (*proxy)->host : endpoint->host;
  const std::string port = *proxy ? (*proxy)->port : endpoint->port;
  const std::string whose = *proxy ? " (the proxy; it resolves " + endpoint->host + " itself)" : "";
  std::vector<tcp::endpoint> addresses;
  // A literal address skips the lookup, and with it the time limit and the extra thread.
  if (is_address(name)) {
    addresses.emplace_back(net::ip::make_address(name), static_cast<unsigned short>(std::stoi(port)));
    report.resolution = ok(name + whose + " is an address: nothing to resolve");
  } else {
    const milliseconds limit = limit_for(options.step_limit);
    if (limit <= milliseconds::zero()) {
      report.resolution = not_checked(out_of_time);
      return report;
    }
    auto resolved = resolve_within(name, port, limit, report.abandoned_work);
    // An empty optional is a timeout; an error inside it is the resolver's own answer.
    if (!resolved) {
      report.resolution = failed(name + whose + ": " + no_answer(limit));
      return report;
    }
    if (!*resolved) {
      report.resolution = failed(name + whose + ": " + resolved->error_text());
      return report;
    }
    addresses = std::move(resolved->value());
    std::string list;
    // Only the report is shortened: of 6 addresses it shows 4 and an ellipsis, while the connect
    // step is given all 6.
    for (std::size_t i = 0; i < addresses.size() && i < 4; ++i)
      list += (i == 0 ? "" : ", ") + addresses[i].address().to_string();
    if (addresses.size() > 4) list += ", ...";
    report.resolution = ok(name + whose + ": " + list);
  }

  auto io = std::make_unique<net::io_context>();
  bool stuck = false;
  // Whatever happens below, an io_context with a step that would not end is never destroyed: its
  // destruction could wait for that step (a name lookup) for as long as it takes.
  struct Keeper {
    std::unique_ptr<net::io_context>& io;
    bool& stuck;
    // The keeper is declared after `io`, so it is destroyed first and can take the pointer away
    // before the unique_ptr would delete the context. The context is then deliberately left
    // allocated.
    ~Keeper() {
      if (stuck) (void)io.release();
    }
  } keeper{io, stuck};

  {
    // The enclosing block ends the life of this socket, and of the TLS stream that takes it over,
    // before the handshake stage begins.
    tcp::socket socket(*io);
    auto connected_to = std::make_shared<std::string>();
    const milliseconds limit = limit_for(options.step_limit);
    if (limit <= milliseconds::zero()) {
      report.tcp = not_checked(out_of_time);
      return report;
    }
    auto connected =
        run_step(*io, connect_step(socket, addresses, *endpoint, *proxy, connected_to), limit, stuck);
    const std::string what = *proxy ? "the proxy at " : "";
    if (!connected || !*connected) {
      // An empty `connected_to` means no address accepted the connection, so the name and port are
      // reported. Otherwise TCP was up and what followed failed, so the text begins with the
      // address reached.
      std::string text = connected_to->empty() ? what + name + " port " + port + ": "
                                               : "connected to " + what + *connected_to + ", but ";
      text += connected ? connected->error_text() : no_answer(limit);
      report.tcp = failed(std::move(text));
      // Combined rather than assigned, to keep a flag set earlier.
      report.abandoned_work |= stuck;
      return report;
    }
    report.tcp = ok("connected to " + what + *connected_to +
                    (*proxy ? "; tunnel to " + endpoint->host + ":" + endpoint->port + " open" : ""));

    if (!endpoint->tls) {
      report.tls = not_checked("not used: the server URL is not https://");
      boost::system::error_code ignored;
      // The overload with an error code does not throw; a failed close would not change what was
      // learned.
      socket.close(ignored);
    } else {
      auto context = make_tls_client_context();
      if (!context) {
        report.tls = failed(context.error_text());
        return report;
      }
      // The stream takes over the connected socket, so with a proxy the TLS handshake passes
      // through the tunnel already open.
      TlsStream stream(std::move(socket), **context);
      const milliseconds tls_limit = limit_for(options.step_limit);
      if (tls_limit <= milliseconds::zero()) {
        report.tls = not_checked(out_of_time);
        return report;
      }
      auto shaken = run_step(*io, tls_step(stream, endpoint->host), tls_limit, stuck);
      boost::system::error_code ignored;
      // Closed on success and failure alike, without a TLS shutdown exchange that could wait on
      // the server. The outcome is already held in `shaken`.
      stream.lowest_layer().close(ignored);
      if (!shaken || !*shaken) {
        report.tls = failed(shaken ? shaken->error_text() : no_answer(tls_limit));
        report.abandoned_work |= stuck;
        return report;
      }
      report.tls = ok("certificate valid for " + endpoint->host + " (" + shaken->value() + ")");
    }
  }

  // Asked for only once the earlier stages have passed. A missing callback is treated like one
  // that returns no token.
  std::optional<std::string> token = options.token ? options.token() : std::nullopt;
  if (!token) {
    report.no_token = true;
    report.handshake = failed("no device token to present");
    return report;
  }
  auto with_token = handshake_endpoint(options.server_url, *token);
  if (!with_token) {
    report.handshake = failed(with_token.error_text());
    return report;
  }
  const milliseconds limit = limit_for(options.handshake_limit);
  if (limit <= milliseconds::zero()) {
    report.handshake = not_checked(out_of_time);
    return report;
  }
  // This opens a fresh connection from the endpoint and proxy, not from the socket tested above,
  // so its limit has to cover the whole opening and not just the token exchange.
  auto opened =
      run_step(*io, open_connection(std::move(*with_token), *proxy, ConnectionLimits{}), limit, stuck);
  report.abandoned_work |= stuck;
  if (!opened) {
    report.handshake = failed(no_answer(limit));
    return report;
  }
  if (!*opened) {
    // Stays empty when the error text carries no HTTP status, for instance when the failure came
    // before any HTTP answer.
    report.http_status = declined_status(opened->error_text());
    report.handshake = failed(opened->error_text());
    return report;
  }
  // The connection was opened only to see whether it is accepted, so it is given up at once.
  opened->value()->drop();
  report.handshake = ok("accepted: the server took the device token");
  return report;
}

}  // namespace orvane::websocket
