// The HTTP proxy of the cloud link, chosen the way curl chooses one: https_proxy (else HTTPS_PROXY)
// for a wss:// link, http_proxy (else HTTP_PROXY) for a ws:// one, and no proxy for a host that
// no_proxy (else NO_PROXY) names or that is loopback. Pure functions over texts; the tunnel itself is
// opened in route.cpp. Only the cloud link uses this: the Ollama client never goes through a proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "websocket/protocol.h"

namespace orvane::websocket {

// One environment variable: its name (for messages) and its value.
struct EnvValue {
  std::string name;
  std::string value;
};

// What the environment says about proxies. A variable that is unset or empty is absent.
struct ProxyEnvironment {
  std::optional<EnvValue> https;     // https_proxy, else HTTPS_PROXY
  std::optional<EnvValue> http;      // http_proxy, else HTTP_PROXY
  std::optional<EnvValue> no_proxy;  // no_proxy, else NO_PROXY
};

// Reads the process environment (lower-case names first, as curl does).
ProxyEnvironment proxy_environment_from_process();

// An HTTP proxy, from a URL such as "http://user:password@proxy.example:3128". The credentials are
// kept only to build the Proxy-Authorization header: no text made from a Proxy shows them.
struct Proxy {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // 1080 (curl's default) unless the URL names one
  bool has_credentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string variable;  // the environment variable it came from, for messages

  // "http://host:port": how the proxy is named in logs, errors and diagnostics.
  std::string address() const;
  // "Basic base64(user:password)", or empty without credentials.
  std::string authorization() const;
};

// "http://[user[:password]@]host[:port][/]", or the same without "http://". Error texts never repeat
// any part of the URL, which may hold a password.
Result<Proxy> parse_proxy_url(std::string_view url);

// localhost (and names under .localhost), 127.0.0.0/8 and ::1 (also IPv4-mapped).
bool is_loopback_host(std::string_view host);

// Whether a no_proxy list exempts `host`. Entries are separated by commas (blanks around them are
// ignored): "*" exempts every host; a name exempts itself and every name under it ("example.com",
// ".example.com" and "*.example.com" all cover example.com and www.example.com); an IP address
// exempts that address and a CIDR block ("10.0.0.0/8") its addresses. A port after an entry is
// ignored. Names compare without regard to case or a final dot.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The proxy for a connection to `endpoint`, or nothing when it goes direct. An error when the
// variable that applies holds something that is not a usable proxy URL.
Result<std::optional<Proxy>> proxy_for(const WsEndpoint& endpoint, const ProxyEnvironment& environment);

// The tunnel request sent to the proxy: CONNECT with the endpoint's host and port, the same as Host,
// and Proxy-Authorization when the proxy has credentials.
std::string connect_request(const WsEndpoint& endpoint, const Proxy& proxy);

}  // namespace orvane::websocket
