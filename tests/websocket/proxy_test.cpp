// The cloud link through an HTTP proxy: which proxy applies (a pure choice over the environment's
// texts), then the real connection loop through a loopback fake proxy (the wire, the refusals) and
// through Debian's tinyproxy, in a private network of the test's own.
#include "websocket/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/fake_proxy.h"
#include "fakes/private_network.h"
#include "fakes/tinyproxy.h"
#include "websocket/loop_fixture.h"

namespace orvane::websocket {
namespace {

using orvane::testing::FakeCloud;
using orvane::testing::FakeCloudOptions;
using orvane::testing::FakeProxy;
using orvane::testing::kUnresolvableCloudName;
using orvane::testing::ProxyMode;

bool g_private_network = false;
std::string g_private_network_why;

WsEndpoint endpoint_of(const std::string& url) {
  auto ep = parse_ws_url(url);
  EXPECT_TRUE(ep.ok()) << url;
  return ep.ok() ? *ep : WsEndpoint{};
}

ProxyEnvironment https_only(const std::string& url, std::optional<std::string> no_proxy = {}) {
  ProxyEnvironment env;
  env.https = EnvValue{"https_proxy", url};
  if (no_proxy) env.no_proxy = EnvValue{"no_proxy", *no_proxy};
  return env;
}

TEST(ProxyUrl, ParsesTheFormsCurlAccepts) {
  struct Case {
    const char* url;
    const char* address;  // nullptr: an error
    const char* user = "";
    const char* password = "";
    bool credentials = false;
  };
  const std::vector<Case> cases = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128/", "http://proxy.corp:3128"},
      {"  HTTP://Proxy.Corp:8080  ", "http://Proxy.Corp:8080"},
      {"proxy.corp:3128", "http://proxy.corp:3128"},    // no scheme: http
      {"http://proxy.corp", "http://proxy.corp:1080"},  // curl's default port
      {"http://[fd00::1]:3128", "http://[fd00::1]:3128"},
      {"http://10.1.2.3:8080", "http://10.1.2.3:8080"},
      {"http://alice:s3cret@proxy.corp:3128", "http://proxy.corp:3128", "alice", "s3cret", true},
      // Escapes decoded; the last @ ends the user information; an empty password is still given.
      {"http://dom%5Calice:p%40ss%3Aw%2Frd@proxy.corp:3128", "http://proxy.corp:3128", "dom\\alice",
       "p@ss:w/rd", true},
      {"http://a:b@c@proxy.corp:1", "http://proxy.corp:1", "a", "b@c", true},
      {"http://alice@proxy.corp:3128", "http://proxy.corp:3128", "alice", "", true},
      {"https://proxy.corp:3128", nullptr},
      {"socks5://proxy.corp:1080", nullptr},
      {"http://", nullptr},
      {"http://proxy.corp:0", nullptr},
      {"http://proxy.corp:99999", nullptr},
      {"http://proxy.corp:12ab", nullptr},
      {"http://bad host:3128", nullptr},
      {"http://[not-v6]:3128", nullptr},
      // A zone names an interface; anything else after '%' would reach the logs and the errors.
      {"http://[fe80::1%eth0]:3128", "http://[fe80::1%eth0]:3128"},
      {"http://[fe80::1%eth0\r\nX-Injected: 1]:3128", nullptr},
      {"http://[fe80::1%\x1b[2J]:3128", nullptr},
      {"http://alice:bad%zzescape@proxy.corp:3128", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto proxy = parse_proxy_url(c.url);
    if (c.address == nullptr) {
      ASSERT_FALSE(proxy.ok());
      EXPECT_EQ(proxy.error_text().find("proxy.corp"), std::string::npos) << "the URL is not repeated";
      EXPECT_EQ(proxy.error_text().find("zzescape"), std::string::npos) << proxy.error_text();
      continue;
    }
    ASSERT_TRUE(proxy.ok()) << proxy.error_text();
    EXPECT_EQ(proxy->address(), c.address);
    EXPECT_EQ(proxy->has_credentials, c.credentials);
    EXPECT_EQ(proxy->user, c.user);
    EXPECT_EQ(proxy->password, c.password);
  }
  EXPECT_NE(parse_proxy_url("socks5://h:1").error_text().find("socks5:// proxies are not supported"),
            std::string::npos);
}

TEST(NoProxy, NamesSuffixesAddressesAndWildcard) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "EXAMPLE.COM.", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {".example.com", "example.com", true},
      {".example.com", "api.example.com", true},
      {"*.example.com", "api.example.com", true},
      {"api.example.com", "example.com", false},
      {"other.net, example.com ,third.org", "api.example.com", true},
      {"other.net,,third.org", "example.com", false},
      {"*", "anything.at.all", true},
      {"other.net,*", "anything.at.all", true},
      {"example.com:443", "example.com", true},  // ports do not count
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"fd00::/8", "fd12::1", true},
      {"[fd00::1]", "fd00:0::1", true},
      {"fd00::1", "fd00::2", false},
      {"10.0.0.0/8", "ten.example.com", false},  // a block exempts addresses, never names
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt);
  }
}

TEST(ProxyChoice, BySchemeLoopbackAndNoProxy) {
  ProxyEnvironment env;
  env.https = EnvValue{"HTTPS_PROXY", "http://secure-proxy:3128"};
  env.http = EnvValue{"http_proxy", "http://plain-proxy:8080"};
  env.no_proxy = EnvValue{"NO_PROXY", "internal.corp,10.0.0.0/8"};
  struct Case {
    const char* url;
    const char* proxy;  // nullptr: direct
  };
  const std::vector<Case> cases = {
      {"wss://cloud.example.com/ws", "http://secure-proxy:3128"},
      {"ws://cloud.example.com/ws", "http://plain-proxy:8080"},
      {"wss://api.internal.corp/ws", nullptr},
      {"wss://10.9.8.7/ws", nullptr},
      {"wss://localhost:9443/ws", nullptr},
      {"ws://dev.localhost/ws", nullptr},
      {"wss://127.0.0.1/ws", nullptr},
      {"wss://127.8.9.10/ws", nullptr},
      {"ws://[::1]:8080/ws", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto chosen = proxy_for(endpoint_of(c.url), env);
    ASSERT_TRUE(chosen.ok()) << chosen.error_text();
    if (c.proxy == nullptr) {
      EXPECT_FALSE(chosen->has_value());
    } else {
      ASSERT_TRUE(chosen->has_value());
      EXPECT_EQ((*chosen)->address(), c.proxy);
    }
  }
  // Only the variable of the link's scheme counts.
  ProxyEnvironment plain_only;
  plain_only.http = env.http;
  EXPECT_FALSE(proxy_for(endpoint_of("wss://cloud.example.com/"), plain_only)->has_value());
  // A proxy that cannot be used fails the choice, naming the variable and never its value.
  auto bad = proxy_for(endpoint_of("wss://cloud.example.com/"), https_only("socks5://user:pw@h:1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text(),
            "the proxy in https_proxy cannot be used: socks5:// proxies are not supported (only "
            "http:// ones)");
}

TEST(ProxyChoice, EnvironmentLowerCaseFirstAndEmptyIsUnset) {
  ::setenv("https_proxy", "http://lower:1", 1);
  ::setenv("HTTPS_PROXY", "http://upper:2", 1);
  ::setenv("http_proxy", "", 1);
  ::setenv("HTTP_PROXY", "http://upper:3", 1);
  ::unsetenv("no_proxy");
  ::setenv("NO_PROXY", "corp", 1);
  const ProxyEnvironment env = proxy_environment_from_process();
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "NO_PROXY"})
    ::unsetenv(name);
  ASSERT_TRUE(env.https && env.http && env.no_proxy);
  EXPECT_EQ(env.https->name, "https_proxy");
  EXPECT_EQ(env.https->value, "http://lower:1");
  EXPECT_EQ(env.http->name, "HTTP_PROXY");
  EXPECT_EQ(env.http->value, "http://upper:3");
  EXPECT_EQ(env.no_proxy->name, "NO_PROXY");
}

TEST(ConnectRequest, HostPortHostHeaderAndBasicCredentials) {
  auto proxy = parse_proxy_url("http://dom%5Calice:p%40ss@proxy:3128");
  ASSERT_TRUE(proxy.ok());
  // base64("dom\alice:p@ss")
  EXPECT_EQ(connect_request(endpoint_of("wss://cloud.example.com/ws"), *proxy),
            "CONNECT cloud.example.com:443 HTTP/1.1\r\nHost: cloud.example.com:443\r\n"
            "Proxy-Authorization: Basic ZG9tXGFsaWNlOnBAc3M=\r\n\r\n");
  auto anonymous = parse_proxy_url("http://proxy:3128");
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(connect_request(endpoint_of("ws://[fd00::5]:8080/ws"), *anonymous),
            "CONNECT [fd00::5]:8080 HTTP/1.1\r\nHost: [fd00::5]:8080\r\n\r\n");
}

// The connection loop on a runtime of its own, for as long as it lives.
struct LoopRun {
  LoopRun(std::shared_ptr<AgentState> state, std::shared_ptr<orvane::testing::RecordingSink> sink,
          std::string url, LoopOptions options) {
    spawn_detached(
        io.get_executor(),
        connect_loop(std::move(state), std::move(sink), std::move(url), kToken, std::move(options)), "loop");
    thread = std::thread([this] { io.run(); });
  }
  ~LoopRun() {
    io.stop();
    thread.join();
  }
  net::io_context io;
  std::thread thread;
};

class ProxyLoop : public ConnectLoopTest {
 protected:
  void expect_never_logged(const std::vector<std::string>& secrets) {
    for (const auto& line : logs_.lines()) {
      for (const auto& secret : secrets)
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    expect_token_never_logged();
  }
};

// The office case: the cloud's name resolves for the proxy alone. The tunnel is asked for by name,
// with the credentials; TLS inside it names and checks the cloud, not the proxy.
TEST_F(ProxyLoop, TunnelReachesANameOnlyTheProxyResolves) {
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  FakeProxy proxy;
  options_.proxy_environment = https_only(proxy.url("ali%40ce:pa%3Ass"));
  start(cloud.server_url_for(kUnresolvableCloudName));
  ASSERT_TRUE(wait_texts(cloud, 1));

  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string authority = std::string(kUnresolvableCloudName) + ":" + std::to_string(cloud.port());
  EXPECT_EQ(requests[0].request_line, "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(requests[0].header("Host"), authority);
  EXPECT_EQ(requests[0].header("Proxy-Authorization"), "Basic YWxpQGNlOnBhOnNz");  // base64("ali@ce:pa:ss")
  EXPECT_EQ(cloud.tls_server_names(), std::vector<std::string>{kUnresolvableCloudName});
  EXPECT_EQ(cloud.handshakes().at(0).header("Host"), authority);
  EXPECT_EQ(logs_.count("info orvane_agent::websocket Connecting through the proxy " + proxy.url()), 1u);
  expect_never_logged({"pa:ss", "pa%3Ass", "ali"});
}

TEST_F(ProxyLoop, CertificateIsCheckedAgainstTheCloudNotTheProxy) {
  FakeCloud cloud(FakeCloudOptions{.tls = true});  // valid for localhost, 127.0.0.1 and the unresolvable name
  FakeProxy proxy;
  options_.proxy_environment = https_only(proxy.url());
  start(cloud.server_url_for("elsewhere.orvane.invalid"));
  ASSERT_TRUE(logs_.wait_for([&] { return logs_.any_contains("hostname mismatch"); }))
      << logs_.lines().size();
  EXPECT_EQ(cloud.connections(), 0);
  EXPECT_EQ(cloud.tls_server_names().at(0), "elsewhere.orvane.invalid");
}

TEST_F(ProxyLoop, RefusalsAndBrokenProxiesFailTheAttemptAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    ProxyMode mode;
    const char* answer;
    bool credentials;
    const char* logged;  // what the failure line says after "WebSocket connection failed: "
  };
  const std::vector<Case> cases = {
      {"407 without credentials", ProxyMode::answer,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r\n",
       false,
       "the proxy {} refused the tunnel: \"HTTP/1.1 407 Proxy Authentication Required\" (it wants a user "
       "name and "
       "password: give them in https_proxy as http://user:password@host:port)"},
      {"407 with credentials", ProxyMode::answer, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true,
       "the proxy {} refused the tunnel: \"HTTP/1.1 407 Proxy Authentication Required\" (it did not accept "
       "the "
       "user name and password given in https_proxy)"},
      {"502", ProxyMode::answer, "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", true,
       "the proxy {} refused the tunnel: \"HTTP/1.0 502 Bad Gateway\""},
      {"a status line that forges a log line", ProxyMode::answer, "HTTP/1.1 403 No\rINFO forged\r\n\r\n",
       false, "the proxy {} refused the tunnel: \"HTTP/1.1 403 No\\rINFO forged\""},
      {"not HTTP", ProxyMode::answer, "SSH-2.0-OpenSSH_9.2\r\n\r\n", false,
       "the proxy {} answered the tunnel request with something that is not HTTP: \"SSH-2.0-OpenSSH_9.2\""},
      {"closes", ProxyMode::close, "", true,
       "the proxy {} closed the connection without answering the tunnel request"},
  };
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  FakeProxy proxy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == ProxyMode::answer)
      proxy.set_answer(c.answer);
    else
      proxy.set_mode(c.mode);
    std::string line = c.logged;
    line.replace(line.find("{}"), 2, proxy.url());
    line = "error orvane_agent::websocket WebSocket connection failed: " + line;
    const std::size_t before = proxy.requests().size();
    LoopOptions options = options_;
    options.proxy_environment = https_only(proxy.url(c.credentials ? "alice:Pr0xy-Secret" : ""));
    {
      LoopRun run(state_, sink_, cloud.server_url_for(kUnresolvableCloudName), options);
      // Two attempts, each failing with its own line: the loop goes on as after any failed attempt.
      ASSERT_TRUE(logs_.wait_for([&] { return logs_.count(line) >= 2; })) << line;
      ASSERT_TRUE(proxy.wait_until([&] { return proxy.requests().size() >= before + 2; }));
    }
  }
  EXPECT_EQ(cloud.tcp_accepts(), 0);
  EXPECT_TRUE(sink_->events().empty());
  expect_never_logged({"Pr0xy-Secret", "alice"});
}

TEST_F(ProxyLoop, SilentProxyIsCutOffByTheOpeningDeadline) {
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  FakeProxy proxy;
  proxy.set_mode(ProxyMode::silent);
  options_.proxy_environment = https_only(proxy.url());
  options_.open_timeout = std::chrono::milliseconds(300);
  start(cloud.server_url_for(kUnresolvableCloudName));
  ASSERT_TRUE(
      wait_log("error orvane_agent::websocket WebSocket connection failed: opening the connection took "
               "longer than 0.3s",
               2));
}

TEST_F(ProxyLoop, LoopbackAndNoProxyHostsGoDirect) {
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  FakeProxy proxy;
  options_.proxy_environment = https_only(proxy.url(), std::string("example.org, 192.0.2.0/24"));
  options_.open_timeout = std::chrono::milliseconds(500);
  {
    LoopRun loopback(state_, sink_, cloud.server_url(), options_);  // https://localhost:PORT
    ASSERT_TRUE(wait_texts(cloud, 1));
  }
  {
    // An address that no_proxy exempts (from a block reserved for documentation, reached by no one):
    // the attempt goes straight there and fails, without a word to the proxy.
    LoopRun exempt(state_, sink_, "https://192.0.2.1:9", options_);
    ASSERT_TRUE(logs_.wait_for([&] { return logs_.any_contains("WebSocket connection failed: "); }));
    ASSERT_TRUE(wait_log("info orvane_agent::websocket Reconnecting in 0.1s...", 1));
  }
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_FALSE(logs_.any_contains("Connecting through the proxy"));
  EXPECT_EQ(cloud.connections(), 1);
}

// Debian's tinyproxy with Basic authentication (its configuration takes letters, digits, "-" and "_"
// in a password; escapes in the URL are covered with the fake proxy): it alone resolves the cloud's
// name. Both link schemes use the CONNECT tunnel.
TEST_F(ProxyLoop, ThroughTinyproxy) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeCloud secure(FakeCloudOptions{.tls = true});
  FakeCloud plain;
  orvane::testing::Tinyproxy tinyproxy({.port = 3128,
                                        .user = "alice",
                                        .password = "Sesame_42",
                                        .connect_ports = {secure.port(), plain.port()},
                                        .hosts = {{kUnresolvableCloudName, "127.0.0.1"}}});
  ASSERT_TRUE(tinyproxy.ok()) << tinyproxy.why();

  options_.proxy_environment = ProxyEnvironment{
      .https = EnvValue{"https_proxy", tinyproxy.url("alice:Sesame_42")},
      .http = EnvValue{"http_proxy", tinyproxy.url("alice:Sesame_42")},
      .no_proxy = std::nullopt,
  };
  for (FakeCloud* cloud : {&secure, &plain}) {
    // An unencrypted link through a proxy always leaves this computer: it needs the insecure switch.
    LoopOptions options = options_;
    options.allow_insecure_link = cloud == &plain;
    LoopRun run(state_, sink_, cloud->server_url_for(kUnresolvableCloudName), options);
    ASSERT_TRUE(wait_texts(*cloud, 1)) << tinyproxy.log();
  }
  EXPECT_EQ(secure.tls_server_names(), std::vector<std::string>{kUnresolvableCloudName});
  {
    LoopRun run(state_, sink_, plain.server_url_for(kUnresolvableCloudName), options_);
    const std::string line =
        "error orvane_agent::websocket WebSocket connection failed: an unencrypted ws:// link may only go to "
        "this computer, and " +
        std::string(kUnresolvableCloudName) + " is reached through the proxy " + tinyproxy.url() +
        ": use an https:// server URL (wss://), or set ORVANE_ALLOW_INSECURE_LINK=1";
    ASSERT_TRUE(logs_.wait_for([&] { return logs_.count(line) >= 1; })) << line;
  }

  // Without credentials it asks for them; with wrong ones it refuses (tinyproxy answers 401 there).
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"",
       "\"HTTP/1.0 407 Proxy Authentication Required\" (it wants a user name and password: give them in "
       "https_proxy as http://user:password@host:port)"},
      {"alice:Wrong_Word", "\"HTTP/1.0 401 Unauthorized\""},
  };
  for (const auto& [userinfo, answer] : refusals) {
    options_.proxy_environment->https = EnvValue{"https_proxy", tinyproxy.url(userinfo)};
    LoopRun run(state_, sink_, secure.server_url_for(kUnresolvableCloudName), options_);
    const std::string line = "error orvane_agent::websocket WebSocket connection failed: the proxy " +
                             tinyproxy.url() + " refused the tunnel: " + answer;
    ASSERT_TRUE(logs_.wait_for([&] { return logs_.count(line) >= 1; })) << line << "\n" << tinyproxy.log();
  }
  EXPECT_EQ(secure.connections(), 1);
  expect_never_logged({"Sesame", "Wrong_Word"});
}

}  // namespace
}  // namespace orvane::websocket

int main(int argc, char** argv) {
  // Before any thread starts: the private network, and the fake cloud's certificate as the trust store.
  orvane::websocket::g_private_network =
      orvane::testing::enter_private_network(orvane::websocket::g_private_network_why);
  ::setenv("SSL_CERT_FILE", orvane::testing::FakeCloud::trust_file().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
