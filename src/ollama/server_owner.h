// Who runs the local Ollama server. Any user of the machine can listen on a loopback port while the
// real server is down, and would then be handed every prompt and document of the agent's tasks and
// could forge their answers. So before the agent uses a server on this machine it finds the owner of
// the server's socket in /proc/net/tcp and /proc/net/tcp6, and uses the server only when that owner is
// the agent's own user, root, or the system user "ollama" that Ollama's installer creates.
//
// The parsing and the decisions are pure functions (tested with tables and fuzzed); only
// read_tcp_sockets, current_rules and user_name_of touch the system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/async.h"

namespace orvane::ollama::owner {

// The TCP state /proc/net/tcp shows for a listening socket.
inline constexpr unsigned kListenState = 0x0A;

struct TcpEndpoint {
  net::ip::address address;  // IPv4-mapped IPv6 addresses are kept as IPv4 (see unmapped)
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// One socket of /proc/net/tcp or /proc/net/tcp6.
struct TcpSocket {
  TcpEndpoint local;
  TcpEndpoint remote;
  unsigned state = 0;
  std::uint32_t uid = 0;  // in the user namespace of the process that read the table
  // 0 when no open file holds the socket: a connection not yet accepted, a request or a TIME_WAIT
  // socket. Older kernels show uid 0 for such sockets, so their uid says nothing.
  std::uint64_t inode = 0;
};

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned as it is.
net::ip::address unmapped(const net::ip::address& a);

// Parses the text of /proc/net/tcp or /proc/net/tcp6 (told apart by the width of each address: 8 or
// 32 hex digits, 32-bit words in the machine's byte order, as the kernel prints them). The header
// line and every line that does not have the expected shape are skipped.
std::vector<TcpSocket> parse_proc_net_tcp(std::string_view text);

// The owners that may hold the server side of this process's connection from `client` to `server`:
// the uid of the accepted socket when it is in the tables and an open file holds it, otherwise the
// uids of the sockets listening on the server's port at its address or at a wildcard address. Empty
// when neither is found. Each uid once, in table order.
std::vector<std::uint32_t> connection_owners(const std::vector<TcpSocket>& sockets, const TcpEndpoint& client,
                                             const TcpEndpoint& server);

// True when some socket of the tables is the server side of the connection from `client` to `server`
// (the server is on this machine, whatever its address).
bool server_side_present(const std::vector<TcpSocket>& sockets, const TcpEndpoint& client,
                         const TcpEndpoint& server);

// The uids of the sockets listening on `port` at one of `addresses` or at a wildcard address that
// covers it. Each uid once, in table order.
std::vector<std::uint32_t> listener_owners(const std::vector<TcpSocket>& sockets,
                                           const std::vector<net::ip::address>& addresses,
                                           std::uint16_t port);

// Loopback (127.0.0.0/8, ::1, also IPv4-mapped) or unspecified (0.0.0.0, ::, which reach this
// machine when connected to).
bool is_local_address(const net::ip::address& a);

// Who may run the server.
struct OwnerRules {
  std::uint32_t self = 0;               // the agent's effective uid
  std::optional<std::uint32_t> ollama;  // the system user "ollama", when the machine has one
  bool user_namespace = false;          // the agent runs in a user namespace other than the first
  std::uint32_t overflow_uid = 65534;   // how such a namespace shows uids it does not map
};

// True for the initial user namespace's map ("0 0 4294967295"); false for any other text.
bool is_initial_user_namespace(std::string_view uid_map);

using NameOf = std::function<std::optional<std::string>(std::uint32_t uid)>;

// How a uid is named in texts: `user "nobody" (uid 65534)`, or `uid 4242` when it has no name.
std::string user_text(std::uint32_t uid, const NameOf& name_of);

// Nothing when every one of `owners` may run the server at `where` ("127.0.0.1:11434"); otherwise the
// text that says who runs it and that the agent does not use it. No owner at all is refused too.
std::optional<std::string> owner_problem(const std::vector<std::uint32_t>& owners, const OwnerRules& rules,
                                         const std::string& where, const NameOf& name_of);

// ---- The system ----

// The sockets of /proc/net/tcp and /proc/net/tcp6 of this process's network namespace; a table that
// cannot be read adds nothing.
std::vector<TcpSocket> read_tcp_sockets();

// The rules of this process, learned once (effective uid, the user "ollama", the user namespace).
const OwnerRules& current_rules();

// The user database's name of a uid, if any.
std::optional<std::string> user_name_of(std::uint32_t uid);

// For a connection this process has just made from `client` to `server`: nothing when the server may
// be used (its side is not on this machine, or an allowed user runs it), otherwise the text that says
// why not. Reads the tables once; race-free, as the connection is already the one that will be used.
std::optional<std::string> connection_problem(const TcpEndpoint& client, const TcpEndpoint& server);

// What listens where `base_url` ("http://localhost:11434") points, before connecting: for
// start_ollama and doctor. `local` is false for a host that is not this machine's loopback address;
// then nothing else is filled in.
struct Listeners {
  bool local = false;
  std::string where;                   // "localhost:11434"
  std::vector<std::uint32_t> owners;   // of the sockets listening there; empty when none
  std::optional<std::string> problem;  // when some owner may not run the server
};
Listeners inspect_listeners(const std::string& base_url);

}  // namespace orvane::ollama::owner
