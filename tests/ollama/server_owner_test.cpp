// Who runs the local Ollama server: the reading of /proc/net/tcp and /proc/net/tcp6, the choice of
// the socket that decides, and the rule with its texts. The lines are real ones, as a little-endian
// machine prints them (IPv4-mapped connections of a dual-stack listener, TIME_WAIT rows, a connection
// not accepted yet).
#include "ollama/server_owner.h"

#include <bit>

#include <gtest/gtest.h>

namespace orvane::ollama::owner {
namespace {

// The one-argument make_address throws on bad text, so a mistyped address fails the test instead
// of being compared as some default.
net::ip::address ip(const char* text) {
  return net::ip::make_address(text);
}

// The port is a plain number here, while the tables print it in hex: B26D is 45677.
TcpEndpoint at(const char* address, std::uint16_t port) {
  return {ip(address), port};
}

// The column titles stand in for the first line of each table. They must give no row, since "sl"
// is not a row number with a colon.
const char* const kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
const char* const kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode";

// Tries each line on its own first, so that a wrong field points at one line, then a small table
// to check skipping and order.
TEST(ProcNetTcp, ParsesRealLinesAndSkipsTheRest) {
  // The kernel prints an address as 32-bit words in the machine's own byte order, so the expected
  // addresses hold only on a little-endian machine.
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the lines are a little-endian machine's";
  struct Case {
    const char* line;
    // False means that no row at all may come out, not a row with some fields left at zero. The
    // malformed lines each break one thing: 4294967296 is one more than a 32-bit uid can hold,
    // "+18626" and "-1" carry signs, and one line pairs an IPv4 local address with an IPv6 remote
    // one.
    bool parsed;
    // From here on the fields have defaults, so a line that must be skipped needs only its text
    // and false.
    TcpEndpoint local{}, remote{};
    unsigned state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
  };
  const Case cases[] = {
      {kHeader4, false},
      {kHeader6, false},
      // A listener of nobody on 127.0.0.1:45677, with one connection waiting to be accepted.
      {"   1: 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534        0 18626 2 "
       "0000000088a838b6 100 0 0 10 0",
       true, at("127.0.0.1", 45677), at("0.0.0.0", 0), 0x0A, 65534, 18626},
      // That connection: no program holds it yet, so no inode.
      {"   2: 0100007F:B26D 0100007F:8D58 01 00000000:00000000 00:00000000 00000000 65534        0 0 1 "
       "00000000bdd8661b 20 0 0 10 -1",
       true, at("127.0.0.1", 45677), at("127.0.0.1", 36184), 0x01, 65534, 0},
      // TIME_WAIT: a shorter line, uid and inode 0.
      {"   1: 0100007F:8ACD 0100007F:97D0 06 00000000:00000000 03:000011FF 00000000     0        0 0 3 "
       "000000002bd3d29c",
       true, at("127.0.0.1", 35533), at("127.0.0.1", 38864), 0x06, 0, 0},
      {"   0: 00000000:2CAA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   998        0 40112 1 "
       "0000000000000000 100 0 0 10 0",
       true, at("0.0.0.0", 11434), at("0.0.0.0", 0), 0x0A, 998, 40112},
      // IPv6: a listener on ::1, the wildcard, and an IPv4 connection to the dual-stack wildcard.
      {"   0: 00000000000000000000000001000000:B26F 00000000000000000000000000000000:0000 0A "
       "00000000:00000001 00:00000000 00000000     0        0 22214 2 00000000a5588729 100 0 0 10 0",
       true, at("::1", 45679), at("::", 0), 0x0A, 0, 22214},
      {"   1: 00000000000000000000000000000000:B26E 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000  1000        0 22213 1 000000009db6df0c 100 0 0 10 0",
       true, at("::", 45678), at("::", 0), 0x0A, 1000, 22213},
      {"   3: 0000000000000000FFFF00000100007F:B26E 0000000000000000FFFF00000100007F:D9C2 01 "
       "00000000:00000000 00:00000000 00000000  1000        0 22217 1 00000000dbb930c1 20 0 0 10 -1",
       true, at("127.0.0.1", 45678), at("127.0.0.1", 55746), 0x01, 1000, 22217},
      {"   4: B80D0120000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000    33        0 777 1 0000000000000000 100 0 0 10 0",
       true, at("2001:db8::1", 80), at("::", 0), 0x0A, 33, 777},
      // Malformed: each is skipped, whatever else the table holds.
      {"", false},
      {"   1: 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534", false},
      {"   1: 0100007G:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534 0 18626", false},
      {"   1: 100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534 0 18626", false},
      {"   1: 0100007F:B26D0 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534 0 18626", false},
      {"   1: 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 nobody 0 18626", false},
      {"   1: 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 4294967296 0 18626",
       false},
      {"   1: 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 -1 0 18626", false},
      {"   1: 0100007F:B26D 00000000:0000 A 00000000:00000001 00:00000000 00000000 65534 0 18626", false},
      {"   1: 0100007F:B26D 00000000000000000000000000000000:0000 0A 0:0 0:0 0 65534 0 18626", false},
      {"   1 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534 0 18626", false},
      {"   x: 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534 0 18626", false},
      {"   1: 0100007F-B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534 0 18626", false},
      {"   1: 0100007F:B26D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534 0 +18626", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rows = parse_proc_net_tcp(c.line);
    // This has to be an ASSERT: the checks below read rows[0], which an empty result does not
    // have.
    ASSERT_EQ(rows.size(), c.parsed ? 1u : 0u);
    if (!c.parsed) continue;
    EXPECT_EQ(rows[0].local, c.local);
    EXPECT_EQ(rows[0].remote, c.remote);
    EXPECT_EQ(rows[0].state, c.state);
    EXPECT_EQ(rows[0].uid, c.uid);
    EXPECT_EQ(rows[0].inode, c.inode);
  }
  // A whole table: the header and a broken line are passed over, the rest read in order.
  const std::string table =
      std::string(kHeader4) + "\n" + cases[2].line + "\ngarbage\n" + cases[3].line + "\n";
  // Four lines go in, a header, a listener, garbage and a connection, and two rows come out. The
  // newline at the end adds none.
  auto rows = parse_proc_net_tcp(table);
  ASSERT_EQ(rows.size(), 2u);
  // Port 36184 occurs only in the second good line, so this shows that the rows keep the order of
  // the table.
  EXPECT_EQ(rows[1].remote, at("127.0.0.1", 36184));
}

// Takes the values in the order of TcpSocket's fields, since the return fills them by position.
TcpSocket row(TcpEndpoint local, TcpEndpoint remote, unsigned state, std::uint32_t uid, std::uint64_t inode) {
  return {local, remote, state, uid, inode};
}

// Checks which rows decide the owner of one connection, then whether the server's end is in the
// table, then the owners of listeners.
TEST(ProcNetTcp, TheOwnerOfTheServerSide) {
  const TcpEndpoint client4 = at("127.0.0.1", 40000);
  const TcpEndpoint server4 = at("127.0.0.1", 11434);
  const TcpEndpoint client6 = at("::1", 40000);
  const TcpEndpoint server6 = at("::1", 11434);
  // The uids differ between the IPv4 listeners and between the IPv6 ones, so the owners returned
  // show which row was used. Both wildcards have 65534, and no case puts them in the same table.
  const TcpSocket any4 = row(at("0.0.0.0", 11434), at("0.0.0.0", 0), kListenState, 65534, 10);
  const TcpSocket lo4 = row(server4, at("0.0.0.0", 0), kListenState, 0, 11);
  const TcpSocket any6 = row(at("::", 11434), at("::", 0), kListenState, 65534, 12);
  const TcpSocket lo6 = row(server6, at("::", 0), kListenState, 998, 13);
  // One port away from the server. If 4242 turned up as a listener's owner, the port was not
  // compared.
  const TcpSocket other_port = row(at("127.0.0.1", 11435), at("0.0.0.0", 0), kListenState, 4242, 14);
  // The client's own socket is in the table too, with the ends the other way round.
  const TcpSocket client_side = row(client4, server4, 0x01, 0, 15);
  struct Case {
    const char* what;
    std::vector<TcpSocket> table;
    TcpEndpoint client, server;
    // Compared as a whole vector, so the order counts as well as the values.
    std::vector<std::uint32_t> owners;
  };
  // A row with the server as local end, the client as remote end and a non-zero inode decides
  // alone: uid 1000 wins although root listens. With inode 0 the row's uid is ignored, so the
  // listener's 65534 is expected and not the 0 shown, which would pass for root. The TIME_WAIT row
  // comes first in its table and still must not hide the live socket's 4242. Without a deciding
  // row, each listener that fits the address and port adds its uid.
  const std::vector<Case> cases = {
      {"accepted: the uid of the socket the program holds, whoever listens",
       {lo4, client_side, row(server4, client4, 0x01, 1000, 99)},
       client4,
       server4,
       {1000}},
      {"not accepted yet (older kernels show uid 0): the listener decides",
       {any4, client_side, row(server4, client4, 0x01, 0, 0)},
       client4,
       server4,
       {65534}},
      {"a request socket or none at all: the listener decides",
       {client_side, lo4, other_port},
       client4,
       server4,
       {0}},
      {"a TIME_WAIT of the same ports and the live socket",
       {row(server4, client4, 0x06, 0, 0), row(server4, client4, 0x01, 4242, 7), lo4},
       client4,
       server4,
       {4242}},
      {"the dual-stack wildcard takes IPv4 connections", {client_side, any6}, client4, server4, {65534}},
      {"an IPv4-mapped accepted socket of the dual-stack listener",
       {client_side, any6, row(server4, client4, 0x01, 65534, 20)},
       client4,
       server4,
       {65534}},
      {"every listener that could take it counts", {client_side, lo4, any6}, client4, server4, {0, 65534}},
      {"the IPv4 wildcard does not take IPv6 connections", {any4, lo6}, client6, server6, {998}},
      {"another port is not the server", {other_port}, client4, server4, {}},
      {"nothing there", {}, client6, server6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(connection_owners(c.table, c.client, c.server), c.owners);
  }
  // A server of another machine has no side here; one of this machine does, at any address.
  const TcpEndpoint lan = at("192.168.1.7", 11434);
  // The wildcard listener has the right port, but a listener alone is not enough: no row joins
  // this client to this server.
  EXPECT_FALSE(server_side_present({client_side, any4}, at("192.168.1.5", 40000), lan));
  // Client and server share a LAN address here, so the server's end of the connection is in this
  // machine's table although nothing is on loopback.
  EXPECT_TRUE(server_side_present({row(lan, at("192.168.1.7", 40000), 0x01, 4242, 9)},
                                  at("192.168.1.7", 40000), lan));
  // Two addresses are asked for at once. The IPv6 wildcard fits both but its uid appears once, the
  // row on port 11435 is left out, and 998 after 65534 shows table order, not sorting.
  EXPECT_EQ(listener_owners({lo4, any6, other_port, lo6}, {ip("127.0.0.1"), ip("::1")}, 11434),
            (std::vector<std::uint32_t>{0, 65534, 998}));
}

TEST(ProcNetTcp, LocalAddresses) {
  for (const char* a : {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::"})
    EXPECT_TRUE(is_local_address(ip(a))) << a;
  for (const char* a : {"10.0.0.5", "::ffff:10.0.0.5", "192.168.1.1", "2001:db8::1"})
    EXPECT_FALSE(is_local_address(ip(a))) << a;
  // The columns are the first uid inside, the first uid outside and the count. Only the identity
  // map over the full range is the initial namespace.
  EXPECT_TRUE(is_initial_user_namespace("         0          0 4294967295\n"));
  // The first row also maps 0 to 0, but for a single uid, so the count has to be looked at too.
  EXPECT_FALSE(
      is_initial_user_namespace("         0          0          1\n      1000       1000          1\n"));
  EXPECT_FALSE(is_initial_user_namespace("         0       1000          1\n"));
  // An empty map is not taken for the initial namespace.
  EXPECT_FALSE(is_initial_user_namespace(""));
}

TEST(ServerOwner, WhoMayRunTheServerAndWhatTheRefusalSays) {
  // A fixed lookup keeps the texts independent of the machine's user database. Uids 1000 and 4242
  // get no name, which leads to the shorter "uid 4242" form.
  const NameOf names = [](std::uint32_t uid) -> std::optional<std::string> {
    if (uid == 0) return "root";
    if (uid == 65534) return "nobody";
    if (uid == 998) return "ollama";
    return std::nullopt;
  };
  // By position: the agent's own uid, the uid of the system user ollama if there is one, whether a
  // user namespace hides other users, and the overflow uid that hidden users show as.
  const OwnerRules plain{1000, 998, false, 65534};
  // The lookup above still names 998 "ollama", so the refusal of 998 under these rules shows that
  // the uid in the rules decides, not the name.
  const OwnerRules no_ollama_user{1000, std::nullopt, false, 65534};
  const OwnerRules private_users{1000, 998, true, 65534};
  const std::string where = "127.0.0.1:11434";
  const std::string foreign_tail =
      ", not to the agent's user, root or the system user \"ollama\": not using it as Ollama";
  const std::string hidden =
      "the server at 127.0.0.1:11434 belongs to a user that the agent's user namespace hides (it shows as "
      "uid "
      "65534; the systemd user unit runs the agent with PrivateUsers=yes): not using it as Ollama. Run "
      "Ollama as "
      "the agent's own user";
  struct Case {
    const char* what;
    OwnerRules rules;
    std::vector<std::uint32_t> owners;
    // An empty optional means the server may be used; otherwise this is the full text of the
    // refusal, compared word for word.
    std::optional<std::string> problem;
  };
  // Every owner must be allowed: {0, 4242} is refused because of 4242, and the text names only
  // that one. An empty list is refused as well, since an unknown owner is not an allowed one. Uid
  // 65534 is "nobody" under the plain rules but a hidden user inside a namespace, where any
  // unmapped user shows up as that number.
  const std::vector<Case> cases = {
      {"the agent's own user", plain, {1000}, std::nullopt},
      {"root", plain, {0}, std::nullopt},
      {"the system user ollama", plain, {998}, std::nullopt},
      {"all of several listeners allowed", plain, {0, 998, 1000}, std::nullopt},
      {"nobody",
       plain,
       {65534},
       "the server at 127.0.0.1:11434 belongs to user \"nobody\" (uid 65534)" + foreign_tail},
      {"a user without a name",
       plain,
       {4242},
       "the server at 127.0.0.1:11434 belongs to uid 4242" + foreign_tail},
      {"one foreign listener among allowed ones",
       plain,
       {0, 4242},
       "the server at 127.0.0.1:11434 belongs to uid 4242" + foreign_tail},
      {"no system user ollama on this machine",
       no_ollama_user,
       {998},
       "the server at 127.0.0.1:11434 belongs to user \"ollama\" (uid 998)" + foreign_tail},
      {"no owner found",
       plain,
       {},
       "cannot tell who runs the server at 127.0.0.1:11434 (its socket is not in /proc/net/tcp or "
       "/proc/net/tcp6): "
       "not using it as Ollama"},
      {"in a user namespace, the overflow uid hides the owner", private_users, {65534}, hidden},
      {"in a user namespace, the agent's own user is still seen", private_users, {1000}, std::nullopt},
      {"in a user namespace, root is still seen", private_users, {0}, std::nullopt},
      {"in a user namespace, a mapped stranger is named",
       private_users,
       {4242},
       "the server at 127.0.0.1:11434 belongs to uid 4242" + foreign_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(owner_problem(c.owners, c.rules, where, names), c.problem);
  }
}

}  // namespace
}  // namespace orvane::ollama::owner
