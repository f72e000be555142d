// The proxy settings of the cloud link: the http_proxy / https_proxy value read as a proxy URL, a
// no_proxy list matched against a host, and the choice of proxy for a cloud URL. Line 1 is the proxy
// value, line 2 the no_proxy list, line 3 the cloud's URL (or a bare host).
//
// Checks: a proxy that is taken has a host and port that can go into a request line and a log line
// (no blank, no control character) and a port of 1 to 65535; error texts are one of the fixed ones,
// with nothing of the URL (which may hold a password) but a plain scheme name; the tunnel request is
// a CONNECT line and its headers, and nothing else. no_proxy ignores case and a final dot, "*" and a
// name's own entry cover the host and every name under it, and a longer list covers what a shorter
// one did; a loopback or exempted host never goes through the proxy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_support.h"
#include "websocket/protocol.h"
#include "websocket/proxy.h"

namespace orvane::fuzz {
namespace {

bool printable_word(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool fixed_error(std::string_view text) {
  static constexpr std::string_view kFixed[] = {
      "not a proxy URL",
      "the proxy URL's user name or password is not validly escaped",
      "the proxy URL has no valid host",
      "the proxy URL has no valid port",
  };
  if (std::find(std::begin(kFixed), std::end(kFixed), text) != std::end(kFixed)) return true;
  constexpr std::string_view kTail = ":// proxies are not supported (only http:// ones)";
  if (!text.ends_with(kTail)) return false;
  const std::string_view scheme = text.substr(0, text.size() - kTail.size());
  return !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void check_proxy(const websocket::Proxy& proxy) {
  check(!proxy.host.empty() && printable_word(proxy.host), "a proxy host that cannot be written", proxy.host);
  check(!proxy.port.empty() && proxy.port.size() <= 5 &&
            std::all_of(proxy.port.begin(), proxy.port.end(), [](char c) { return c >= '0' && c <= '9'; }),
        "a proxy port that is not a number", proxy.port);
  const long port = std::stol(proxy.port);
  check(port >= 1 && port <= 65535, "a proxy port out of range", proxy.port);
  const std::string address = proxy.address();
  // Made of the host and port alone, so no part of the user information can show in it.
  const std::string bracketed =
      proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  check(address == "http://" + bracketed + ":" + proxy.port,
        "the proxy's address holds more than host and port", address);
  const std::string auth = proxy.authorization();
  check(printable_word(auth.empty() ? "x" : auth.substr(6)) && (auth.empty() || auth.starts_with("Basic ")),
        "an authorization header that cannot be written", auth);
}

void check_tunnel_request(const std::string& request) {
  check(request.starts_with("CONNECT ") && request.ends_with("\r\n\r\n"), "a tunnel request of another shape",
        request);
  // Lines end with CRLF alone: no bare CR or LF that could start a header of the host's making.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < request.size(); ++i) {
    const char c = request[i];
    if (c == '\r') check(i + 1 < request.size() && request[i + 1] == '\n', "a bare CR in the tunnel request");
    if (c == '\n') {
      check(i > 0 && request[i - 1] == '\r', "a bare LF in the tunnel request");
      ++lines;
    } else if (c != '\r') {
      check(c >= ' ' && c != 0x7f, "a control character in the tunnel request", request);
    }
  }
  check(lines == 3 || lines == 4, "a tunnel request with other headers", request);
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view rest = as_text(data, size);
  const std::string proxy_value(take_line(rest));
  const std::string no_proxy(take_line(rest));
  const std::string target(take_line(rest));

  const auto proxy = websocket::parse_proxy_url(proxy_value);
  if (proxy)
    check_proxy(*proxy);
  else
    check(fixed_error(proxy.error_text()), "an error text that is not a fixed one", proxy.error_text());

  // The cloud URL, or a bare host as the host of one.
  auto endpoint = websocket::parse_ws_url(target);
  const bool from_url = endpoint.ok();
  if (!endpoint) {
    websocket::WsEndpoint bare;
    bare.tls = true;
    bare.host = target;
    bare.port = "443";
    endpoint = bare;
  }
  const std::string& host = endpoint->host;

  const bool matches = websocket::no_proxy_matches(no_proxy, host);
  check(websocket::no_proxy_matches(no_proxy, upper(host)) == matches, "no_proxy minds the host's case");
  check(websocket::no_proxy_matches(upper(no_proxy), host) == matches, "no_proxy minds the list's case");
  boost::system::error_code not_ip;
  (void)net::ip::make_address(host, not_ip);
  // A final dot makes an address a name, which only name entries cover.
  if (!host.empty() && host.back() != '.' && not_ip)
    check(websocket::no_proxy_matches(no_proxy, host + ".") == matches, "no_proxy minds a final dot");
  if (matches) {
    check(websocket::no_proxy_matches("example.invalid, " + no_proxy, host), "a longer list covers less");
    check(websocket::no_proxy_matches(no_proxy + ",example.invalid", host), "a longer list covers less");
  }
  if (!host.empty()) {
    check(websocket::no_proxy_matches("*", host), "\"*\" does not cover a host");
    if (host.find_first_of(":/,[] \t") == std::string::npos && host.back() != '.' && host.front() != '.' &&
        host.front() != '*') {
      check(websocket::no_proxy_matches(host, host), "a host's own entry does not cover it", host);
      check(websocket::no_proxy_matches("." + host, "www." + host), "an entry does not cover a name under it",
            host);
    }
  }

  websocket::ProxyEnvironment environment;
  environment.https = websocket::EnvValue{"https_proxy", proxy_value};
  environment.http = websocket::EnvValue{"http_proxy", proxy_value};
  if (!no_proxy.empty()) environment.no_proxy = websocket::EnvValue{"no_proxy", no_proxy};
  if (proxy_value.empty()) environment.https = environment.http = std::nullopt;
  const auto chosen = websocket::proxy_for(*endpoint, environment);
  if (!chosen) {
    check(!proxy, "a usable proxy is refused");
    check(chosen.error_text().find(proxy.error_text()) != std::string::npos, "the refusal does not say why");
    return 0;
  }
  if (*chosen) {
    check(!websocket::is_loopback_host(host), "a loopback host goes through the proxy", host);
    check(!environment.no_proxy || !matches, "an exempted host goes through the proxy", host);
    check((*chosen)->variable == "https_proxy" || (*chosen)->variable == "http_proxy", "no variable named");
    check_proxy(**chosen);
    if (from_url) check_tunnel_request(websocket::connect_request(*endpoint, **chosen));
  }
  return 0;
}
