#include "ollama/http.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.h"
#include "core/version.h"
#include "ollama/server_owner.h"

namespace orvane::ollama::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout || ec == net::error::operation_aborted || ec == net::error::timed_out) {
    return "operation timed out";
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof ||
      ec == net::error::connection_reset) {
    return "connection closed before the answer was complete";
  }
  if (ec == bhttp::error::body_limit) return "answer larger than the 64 MiB limit";
  return ec.message();
}

// The server's addresses. Literal addresses and "localhost" (always the loopback interface) need no
// lookup; any other name is resolved, bounded by the exchange's deadline.
awaitable<std::variant<std::vector<tcp::endpoint>, error_code>> endpoints_of(
    Origin origin, std::chrono::steady_clock::time_point deadline) {
  std::vector<tcp::endpoint> out;
  error_code ec;
  auto addr = net::ip::make_address(origin.host, ec);
  if (!ec) {
    out.emplace_back(addr, origin.port);
    co_return out;
  }
  if (iequals(origin.host, "localhost")) {
    out.emplace_back(net::ip::address_v4::loopback(), origin.port);
    out.emplace_back(net::ip::address_v6::loopback(), origin.port);
    co_return out;
  }
  auto ex = co_await net::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  net::steady_timer guard(ex);
  guard.expires_at(deadline);
  // Shared, because the guard's handler may run after this frame is gone.
  guard.async_wait([resolver](const error_code& e) {
    if (!e) resolver->cancel();
  });
  auto [rec, results] = co_await resolver->async_resolve(origin.host, std::to_string(origin.port), kUseTuple);
  guard.cancel();
  if (rec) co_return rec;
  for (const auto& entry : results)
    out.push_back(entry.endpoint());
  co_return out;
}

awaitable<std::variant<Response, Failure>> run_exchange(Origin origin, Request request) {
  using Stage = Failure::Stage;
  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  auto ex = co_await net::this_coro::executor;

  auto found = co_await endpoints_of(origin, deadline);
  if (auto* ec = std::get_if<error_code>(&found)) co_return Failure{Stage::kSend, describe(*ec)};

  // One deadline for connecting, sending and reading alike: one timer for the whole exchange, which
  // closes the socket when it fires so that the pending operation ends. Shared, because the timer's
  // handler may run after this frame is gone.
  struct Link {
    explicit Link(const net::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
    bool timed_out = false;
  };
  auto link = std::make_shared<Link>(ex);
  tcp::socket& socket = link->socket;
  net::steady_timer guard(ex);  // its destructor cancels the wait
  guard.expires_at(deadline);
  guard.async_wait([link](const error_code& e) {
    if (e) return;
    link->timed_out = true;
    error_code ignored;
    link->socket.close(ignored);
  });
  // A failure after the deadline fired is the deadline's, whatever error the closed socket gave.
  const auto failed = [&](const error_code& ec) {
    return link->timed_out ? error_code(net::error::timed_out) : ec;
  };

  auto [cec, ep] = co_await net::async_connect(socket, std::get<0>(found), kUseTuple);
  if (cec) co_return Failure{Stage::kSend, describe(failed(cec))};

  // Nothing is sent to a server on this machine that another user runs (see server_owner.h). Judged
  // on this very connection, so no other program can take the port between the check and the use.
  error_code lec;
  const tcp::endpoint local = socket.local_endpoint(lec);
  if (lec) co_return Failure{Stage::kSend, describe(failed(lec))};
  if (auto problem = owner::connection_problem({local.address(), local.port()}, {ep.address(), ep.port()}))
    co_return Failure{Stage::kSend, std::move(*problem)};

  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), origin.path + request.target,
                                         11};
  req.set(bhttp::field::host, origin.host_header);
  req.set(bhttp::field::user_agent, std::string("orvane-agent/") + build::kVersionText);
  req.set(bhttp::field::accept, "*/*");
  req.keep_alive(false);
  if (request.body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = std::move(*request.body);
  }
  req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(socket, req, kUseTuple);
  if (wec) co_return Failure{Stage::kSend, describe(failed(wec))};

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [hec, hn] = co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
  if (hec)
    co_return Failure{hec == bhttp::error::body_limit ? Stage::kBody : Stage::kSend, describe(failed(hec))};

  Response out;
  out.status = parser.get().result_int();
  if (auto it = parser.get().find(bhttp::field::content_type); it != parser.get().end()) {
    out.content_type = std::string(it->value());
  }
  const bool success = out.status >= 200 && out.status <= 299;
  const bool read = request.read_body == Request::Read::kAlways ||
                    (request.read_body == Request::Read::kOnSuccess && success);
  if (read && !parser.is_done()) {
    auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
    if (bec) co_return Failure{Stage::kBody, describe(failed(bec))};
  }
  if (read) out.body = std::move(parser.get().body());
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace

Result<Origin> parse_origin(const std::string& base_url) {
  auto parsed = urls::parse_absolute_uri(base_url);
  if (!parsed) return make_error("invalid Ollama URL \"" + base_url + "\": " + parsed.error().message());
  const urls::url_view& u = *parsed;
  auto bad = [&](const char* why) { return make_error("invalid Ollama URL \"" + base_url + "\": " + why); };
  if (!iequals(u.scheme(), "http")) return bad("only http is supported");
  if (u.has_userinfo()) return bad("user info is not supported");
  if (u.has_query() || u.has_fragment()) return bad("a query or fragment is not supported");
  Origin o;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::name:
      o.host = std::string(u.encoded_host());
      break;
    case urls::host_type::ipv6:
      o.host = u.host_ipv6_address().to_string();
      break;
    default:
      return bad("unsupported host");
  }
  if (o.host.empty()) return bad("no host");
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return bad("invalid port");
    o.port = u.port_number();
  }
  o.host_header = std::string(u.encoded_host_and_port());
  o.path = std::string(u.encoded_path());
  return o;
}

awaitable<std::variant<Response, Failure>> exchange(Origin origin, Request request) {
  try {
    // On a strand: the deadline's timer cancels the resolver and the stream from its own handler,
    // which must not run on one of the runtime's threads while the operation completes on another.
    // A caller already on a strand (the connection loop) keeps it, and saves two trips through the
    // scheduler; any other caller gets a strand of its own for the exchange.
    auto ex = co_await net::this_coro::executor;
    if (ex.target<net::strand<net::any_io_executor>>() != nullptr ||
        ex.target<net::strand<net::io_context::executor_type>>() != nullptr) {
      co_return co_await run_exchange(std::move(origin), std::move(request));
    }
    auto on_strand = net::co_spawn(net::make_strand(ex), run_exchange(std::move(origin), std::move(request)),
                                   net::use_awaitable);
    co_return co_await std::move(on_strand);
  } catch (const boost::system::system_error& e) {
    co_return Failure{Failure::Stage::kSend, e.code().message()};
  } catch (const std::exception& e) {
    co_return Failure{Failure::Stage::kSend, e.what()};
  }
}

std::string status_text(unsigned status) {
  // The registered reason phrases; other codes are shown by number alone.
  static const std::pair<unsigned, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status);
}

}  // namespace orvane::ollama::http
