#include "websocket/proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace orvane::websocket {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* kDefaultProxyPort = "1080";

std::optional<EnvValue> first_set(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return EnvValue{name, value};
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::atoi(std::string(port).c_str());
  return value > 0 && value <= 65535;
}

bool valid_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

std::optional<ip::address> ip_literal(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" (port possibly empty). Nothing when malformed.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};
std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort out;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = after.substr(1);
    }
    return out;
  }
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    out.host = text;  // several colons without brackets: a bare IPv6 address
    return out;
  }
  out.host = text.substr(0, colon);
  if (colon != std::string_view::npos) out.port = text.substr(colon + 1);
  return out;
}

// The host as no_proxy entries are compared with it: lower case, without a final dot.
std::string comparable_name(std::string_view host) {
  std::string out = lower(host);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool in_block(const ip::address& address, std::string_view block) {
  const auto slash = block.find('/');
  auto base = ip_literal(block.substr(0, slash));
  if (!base || base->is_v4() != address.is_v4()) return false;
  const std::string_view bits_text = block.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int bits = std::atoi(std::string(bits_text).c_str());
  std::vector<unsigned char> a, b;
  if (address.is_v4()) {
    auto x = address.to_v4().to_bytes();
    auto y = base->to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = address.to_v6().to_bytes();
    auto y = base->to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[static_cast<std::size_t>(i / 8)] & mask) != (b[static_cast<std::size_t>(i / 8)] & mask))
      return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, const std::string& host,
                   const std::optional<ip::address>& address) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return address && in_block(*address, entry);
  auto parts = split_host_port(entry);
  if (!parts || parts->host.empty()) return false;
  if (auto literal = ip_literal(parts->host)) return address && *literal == *address;
  std::string name = comparable_name(parts->host);
  if (name.starts_with("*.")) name.erase(0, 1);
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) return false;
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

ProxyEnvironment proxy_environment_from_process() {
  ProxyEnvironment env;
  env.https = first_set("https_proxy", "HTTPS_PROXY");
  env.http = first_set("http_proxy", "HTTP_PROXY");
  env.no_proxy = first_set("no_proxy", "NO_PROXY");
  return env;
}

std::string Proxy::address() const {
  return "http://" + bracketed(host) + ":" + port;
}

std::string Proxy::authorization() const {
  if (!has_credentials) return {};
  const std::string plain = user + ":" + password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

Result<Proxy> parse_proxy_url(std::string_view url) {
  url = trim_blanks(url);
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(url.substr(0, sep));
    const bool plain_scheme =
        !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        });
    if (!plain_scheme) return make_error("not a proxy URL");
    if (scheme != "http") return make_error(scheme + ":// proxies are not supported (only http:// ones)");
    rest = url.substr(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  Proxy proxy;
  std::string_view host_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    auto password =
        percent_decode(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1));
    if (!user || !password) return make_error("the proxy URL's user name or password is not validly escaped");
    proxy.has_credentials = true;
    proxy.user = std::move(*user);
    proxy.password = std::move(*password);
  }
  auto parts = split_host_port(host_port);
  if (!parts || parts->host.empty()) return make_error("the proxy URL has no valid host");
  if (parts->bracketed || parts->host.find(':') != std::string_view::npos) {
    // The address parser takes any bytes after '%' as a zone; a zone is an interface's name or number.
    const bool plain = std::all_of(parts->host.begin(), parts->host.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return std::isalnum(c) || c == ':' || c == '.' || c == '%' || c == '-' || c == '_';
    });
    auto address = plain ? ip_literal(parts->host) : std::nullopt;
    if (!address || !address->is_v6()) return make_error("the proxy URL has no valid host");
  } else if (!valid_name(parts->host)) {
    return make_error("the proxy URL has no valid host");
  }
  if (!parts->port.empty() && !valid_port(parts->port)) return make_error("the proxy URL has no valid port");
  proxy.host = std::string(parts->host);
  proxy.port = parts->port.empty() ? kDefaultProxyPort : std::string(parts->port);
  return proxy;
}

bool is_loopback_host(std::string_view host) {
  if (auto address = ip_literal(host)) return address->is_loopback();
  const std::string name = comparable_name(host);
  return name == "localhost" || name.ends_with(".localhost");
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::string name = comparable_name(host);
  const auto address = ip_literal(host);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trim_blanks(list.substr(0, comma));
    if (!entry.empty() && entry_matches(entry, name, address)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Result<std::optional<Proxy>> proxy_for(const WsEndpoint& endpoint, const ProxyEnvironment& environment) {
  const std::optional<EnvValue>& setting = endpoint.tls ? environment.https : environment.http;
  if (!setting) return std::optional<Proxy>{};
  if (is_loopback_host(endpoint.host)) return std::optional<Proxy>{};
  if (environment.no_proxy && no_proxy_matches(environment.no_proxy->value, endpoint.host))
    return std::optional<Proxy>{};
  auto proxy = parse_proxy_url(setting->value);
  if (!proxy) return make_error("the proxy in " + setting->name + " cannot be used: " + proxy.error_text());
  proxy->variable = setting->name;
  return std::optional<Proxy>{std::move(*proxy)};
}

std::string connect_request(const WsEndpoint& endpoint, const Proxy& proxy) {
  const std::string authority = bracketed(endpoint.host) + ":" + endpoint.port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_credentials) request += "Proxy-Authorization: " + proxy.authorization() + "\r\n";
  request += "\r\n";
  return request;
}

}  // namespace orvane::websocket
