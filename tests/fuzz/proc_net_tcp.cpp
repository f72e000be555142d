// The reader of /proc/net/tcp and /proc/net/tcp6 and the owner lookups over what it read. The input
// is a table's text.
//
// Checks: every socket read is written back in the kernel's format and read again to the same socket
// (so nothing is read from a line but what the kernel put there); no more sockets than lines; the
// owners of a connection and of a listening port are uids of the table, each once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ollama/server_owner.h"

namespace orvane::fuzz {
namespace {

using ollama::owner::TcpEndpoint;
using ollama::owner::TcpSocket;

// An address as the kernel prints it: each 32-bit word of the address's bytes with %08X, as the
// machine holds the word. Wide (32 digits) when either address of the line is IPv6: an IPv4 address
// then goes as IPv4-mapped, which the reader takes back to IPv4.
std::string kernel_address(const TcpEndpoint& e, bool wide) {
  std::vector<unsigned char> bytes;
  if (e.address.is_v4()) {
    const auto v4 = e.address.to_v4().to_bytes();
    if (wide) bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    bytes.insert(bytes.end(), v4.begin(), v4.end());
  } else {
    const auto v6 = e.address.to_v6().to_bytes();
    bytes.assign(v6.begin(), v6.end());
  }
  std::string out;
  char word_text[16];
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + i, 4);
    std::snprintf(word_text, sizeof word_text, "%08X", word);
    out += word_text;
  }
  std::snprintf(word_text, sizeof word_text, ":%04X", e.port);
  return out + word_text;
}

std::string kernel_line(const TcpSocket& s) {
  const bool wide = !s.local.address.is_v4() || !s.remote.address.is_v4();
  char state[8];
  std::snprintf(state, sizeof state, "%02X", s.state);
  return "   0: " + kernel_address(s.local, wide) + " " + kernel_address(s.remote, wide) + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(s.uid) + " 0 " +
         std::to_string(s.inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

bool table_uid(const std::vector<TcpSocket>& sockets, std::uint32_t uid) {
  return std::any_of(sockets.begin(), sockets.end(), [&](const TcpSocket& s) { return s.uid == uid; });
}

void check_owners(const std::vector<TcpSocket>& sockets, const std::vector<std::uint32_t>& owners) {
  for (std::uint32_t uid : owners) {
    check(table_uid(sockets, uid), "an owner that is not in the table");
    check(std::count(owners.begin(), owners.end(), uid) == 1, "an owner named twice");
  }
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
  namespace owner = ollama::owner;
  const std::string_view text = as_text(data, size);

  const auto sockets = owner::parse_proc_net_tcp(text);
  check(sockets.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
        "more sockets than lines");
  for (const auto& s : sockets) {
    const std::string line = kernel_line(s);
    const auto again = owner::parse_proc_net_tcp(line);
    check(again.size() == 1, "a socket written back is not read again", line);
    const auto& t = again[0];
    check(t.local == s.local && t.remote == s.remote && t.state == s.state && t.uid == s.uid &&
              t.inode == s.inode,
          "a socket written back reads otherwise", line);
    check(s.local.address == owner::unmapped(s.local.address), "an IPv4-mapped address is kept mapped");
  }

  // The lookups the agent makes for its own connection, with endpoints taken from the table itself
  // (so that they meet) and the usual loopback ones.
  std::vector<std::pair<TcpEndpoint, TcpEndpoint>> pairs = {
      {{net::ip::make_address("127.0.0.1"), 40000}, {net::ip::make_address("127.0.0.1"), 11434}},
      {{net::ip::make_address("::1"), 40000}, {net::ip::make_address("::1"), 11434}},
  };
  for (std::size_t i = 0; i < sockets.size() && i < 4; ++i)
    pairs.push_back({sockets[i].remote, sockets[i].local});
  for (const auto& [client, server] : pairs) {
    const auto owners = owner::connection_owners(sockets, client, server);
    check_owners(sockets, owners);
    if (!owners.empty() && !owner::server_side_present(sockets, client, server)) {
      // Only listeners decided: the same as asking for the listeners of that port.
      check(owners == owner::listener_owners(sockets, {server.address}, server.port),
            "connection owners without a server side differ from the listeners");
    }
    check_owners(sockets, owner::listener_owners(sockets, {server.address, client.address}, server.port));
  }
  return 0;
}
