#include "ollama/server_owner.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "ollama/http.h"

namespace orvane::ollama::owner {

namespace {

// A whole field of hex digits as an unsigned number; nothing when it is empty, too long or not hex.
template <class T>
std::optional<T> hex_field(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> decimal_field(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "0100007F:2CAA" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word of
// the address with %08X as the machine holds it, so the word's bytes in memory are the address's.
std::optional<TcpEndpoint> endpoint_field(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = s.substr(0, colon);
  auto port = hex_field<std::uint16_t>(s.substr(colon + 1), 4);
  if (!port) return std::nullopt;
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  const std::size_t words = addr.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    auto word = hex_field<std::uint32_t>(addr.substr(w * 8, 8), 8);
    if (!word) return std::nullopt;
    std::memcpy(bytes.data() + w * 4, &*word, 4);
  }
  TcpEndpoint ep;
  ep.port = *port;
  if (words == 1) {
    net::ip::address_v4::bytes_type v4{};
    std::copy_n(bytes.begin(), 4, v4.begin());
    ep.address = net::ip::address_v4(v4);
  } else {
    ep.address = unmapped(net::ip::address_v6(bytes));
  }
  return ep;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<TcpSocket> parse_line(std::string_view line) {
  // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
  const auto f = fields_of(line);
  if (f.size() < 10) return std::nullopt;
  if (f[0].size() < 2 || f[0].back() != ':' || !decimal_field<unsigned>(f[0].substr(0, f[0].size() - 1)))
    return std::nullopt;
  auto local = endpoint_field(f[1]);
  auto remote = endpoint_field(f[2]);
  auto state = hex_field<unsigned>(f[3], 2);
  auto uid = decimal_field<std::uint32_t>(f[7]);
  auto inode = decimal_field<std::uint64_t>(f[9]);
  if (!local || !remote || !state || !uid || !inode) return std::nullopt;
  if (f[1].size() != f[2].size()) return std::nullopt;  // both addresses of one family
  TcpSocket s;
  s.local = *local;
  s.remote = *remote;
  s.state = *state;
  s.uid = *uid;
  s.inode = *inode;
  return s;
}

// A listening socket at `bound` can take connections to `to`: the same address, or a wildcard of
// IPv4 for IPv4 addresses, or the IPv6 wildcard (which takes IPv4 too unless it is IPV6_V6ONLY, which
// the tables do not show: counted, to err on the side of refusing).
bool listener_covers(const net::ip::address& bound, const net::ip::address& to) {
  if (bound == to) return true;
  if (bound.is_v4()) return bound.to_v4().is_unspecified() && to.is_v4();
  return bound.to_v6().is_unspecified();
}

void add_once(std::vector<std::uint32_t>& out, std::uint32_t uid) {
  if (std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
}

const TcpSocket* server_side(const std::vector<TcpSocket>& sockets, const TcpEndpoint& client,
                             const TcpEndpoint& server) {
  const TcpEndpoint c{unmapped(client.address), client.port};
  const TcpEndpoint s{unmapped(server.address), server.port};
  const TcpSocket* found = nullptr;
  for (const auto& row : sockets) {
    if (row.state == kListenState || row.local != s || row.remote != c) continue;
    // The one an open file holds, when there are two (a TIME_WAIT left from an earlier use of the
    // same pair of ports and the live one).
    if (found == nullptr || (found->inode == 0 && row.inode != 0)) found = &row;
  }
  return found;
}

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::uint32_t> uid_of_user(const char* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    const int rc = ::getpwnam_r(name, &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return static_cast<std::uint32_t>(pw.pw_uid);
  }
}

}  // namespace

net::ip::address unmapped(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

std::vector<TcpSocket> parse_proc_net_tcp(std::string_view text) {
  std::vector<TcpSocket> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto s = parse_line(line)) out.push_back(*s);
  }
  return out;
}

bool server_side_present(const std::vector<TcpSocket>& sockets, const TcpEndpoint& client,
                         const TcpEndpoint& server) {
  return server_side(sockets, client, server) != nullptr;
}

std::vector<std::uint32_t> listener_owners(const std::vector<TcpSocket>& sockets,
                                           const std::vector<net::ip::address>& addresses,
                                           std::uint16_t port) {
  std::vector<std::uint32_t> out;
  for (const auto& row : sockets) {
    if (row.state != kListenState || row.local.port != port) continue;
    for (const auto& a : addresses) {
      if (listener_covers(row.local.address, unmapped(a))) {
        add_once(out, row.uid);
        break;
      }
    }
  }
  return out;
}

std::vector<std::uint32_t> connection_owners(const std::vector<TcpSocket>& sockets, const TcpEndpoint& client,
                                             const TcpEndpoint& server) {
  // The accepted socket carries its owner's uid once a program holds it. Before that (not accepted
  // yet, or a request socket) the listener it waits on is the one that decides who gets it.
  if (const TcpSocket* side = server_side(sockets, client, server); side != nullptr && side->inode != 0)
    return {side->uid};
  return listener_owners(sockets, {server.address}, server.port);
}

bool is_local_address(const net::ip::address& a) {
  const net::ip::address u = unmapped(a);
  return u.is_loopback() || u.is_unspecified();
}

bool is_initial_user_namespace(std::string_view uid_map) {
  const auto f = fields_of(trim(uid_map, kWhitespace));
  return f.size() == 3 && f[0] == "0" && f[1] == "0" && f[2] == "4294967295";
}

std::string user_text(std::uint32_t uid, const NameOf& name_of) {
  if (auto name = name_of ? name_of(uid) : std::nullopt; name && !name->empty())
    return "user \"" + *name + "\" (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::optional<std::string> owner_problem(const std::vector<std::uint32_t>& owners, const OwnerRules& rules,
                                         const std::string& where, const NameOf& name_of) {
  if (owners.empty()) {
    return "cannot tell who runs the server at " + where +
           " (its socket is not in /proc/net/tcp or /proc/net/tcp6): not using it as Ollama";
  }
  for (std::uint32_t uid : owners) {
    if (uid == rules.self || uid == 0 || (rules.ollama && uid == *rules.ollama)) continue;
    if (rules.user_namespace && uid == rules.overflow_uid) {
      return "the server at " + where +
             " belongs to a user that the agent's user namespace hides (it shows as uid " +
             std::to_string(uid) +
             "; the systemd user unit runs the agent with PrivateUsers=yes): not using it as Ollama. Run "
             "Ollama as the agent's own user";
    }
    return "the server at " + where + " belongs to " + user_text(uid, name_of) +
           ", not to the agent's user, root or the system user \"ollama\": not using it as Ollama";
  }
  return std::nullopt;
}

std::vector<TcpSocket> read_tcp_sockets() {
  std::vector<TcpSocket> out = parse_proc_net_tcp(read_whole("/proc/net/tcp"));
  std::vector<TcpSocket> v6 = parse_proc_net_tcp(read_whole("/proc/net/tcp6"));
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

const OwnerRules& current_rules() {
  static const OwnerRules rules = [] {
    OwnerRules r;
    r.self = static_cast<std::uint32_t>(::geteuid());
    r.ollama = uid_of_user("ollama");
    // Without a readable map (no /proc), assume the worst: uids may be hidden.
    r.user_namespace = !is_initial_user_namespace(read_whole("/proc/self/uid_map"));
    if (auto overflow =
            decimal_field<std::uint32_t>(trim(read_whole("/proc/sys/kernel/overflowuid"), kWhitespace)))
      r.overflow_uid = *overflow;
    return r;
  }();
  return rules;
}

std::optional<std::string> user_name_of(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_name == nullptr) return std::nullopt;
    return std::string(pw.pw_name);
  }
}

namespace {

std::string where_text(const net::ip::address& a, std::uint16_t port) {
  const net::ip::address u = unmapped(a);
  return (u.is_v6() ? "[" + u.to_string() + "]" : u.to_string()) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> connection_problem(const TcpEndpoint& client, const TcpEndpoint& server) {
  const std::vector<TcpSocket> sockets = read_tcp_sockets();
  // A server on another machine is no neighbour; one reached through an address of this machine
  // that is not loopback still has its side of the connection in this machine's tables.
  if (!is_local_address(server.address) && !server_side_present(sockets, client, server)) return std::nullopt;
  return owner_problem(connection_owners(sockets, client, server), current_rules(),
                       where_text(server.address, server.port), user_name_of);
}

Listeners inspect_listeners(const std::string& base_url) {
  Listeners out;
  auto origin = http::parse_origin(base_url);
  if (!origin) return out;
  std::vector<net::ip::address> addresses;
  boost::system::error_code ec;
  auto literal = net::ip::make_address(origin->host, ec);
  if (!ec) {
    if (!is_local_address(literal)) return out;
    addresses.push_back(literal);
  } else if (iequals(origin->host, "localhost")) {
    addresses = {net::ip::address_v4::loopback(), net::ip::address_v6::loopback()};
  } else {
    return out;
  }
  out.local = true;
  out.where = origin->host_header;
  out.owners = listener_owners(read_tcp_sockets(), addresses, origin->port);
  if (!out.owners.empty()) out.problem = owner_problem(out.owners, current_rules(), out.where, user_name_of);
  return out;
}

}  // namespace orvane::ollama::owner
