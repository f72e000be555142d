// `orvane-agent doctor` as a user runs it, against the loopback fakes of the cloud and of Ollama, the
// real tesseract and pdftotext, a real Secret Service and Debian's tinyproxy; and the headless agent
// behind a proxy named in its environment. The test runs in a private network of its own, where the
// fake Ollama takes the agent's fixed port (11434) and tinyproxy a fixed port of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_proxy.h"
#include "fakes/foreign_ollama.h"
#include "fakes/private_network.h"
#include "fakes/tinyproxy.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeCloudOptions;
using testing::FakeOllama;
using testing::FakeProxy;
using testing::ForeignOllama;

bool g_private_network = false;
std::string g_private_network_why;

constexpr const char* kToken = "tok-DOCTOR-SECRET-77";
constexpr unsigned short kOllamaPort = 11434;  // where the agent looks for Ollama

// Every check, by name and by the label the screen shows.
const std::vector<std::pair<std::string, std::string>> kChecks = {
    {"credential_store", "credential store"},
    {"token_file", "token file"},
    {"server_url", "server URL"},
    {"proxy", "proxy"},
    {"name_resolution", "name resolution"},
    {"tcp", "TCP"},
    {"tls", "TLS"},
    {"websocket_handshake", "WebSocket handshake"},
    {"ollama_installed", "Ollama installed"},
    {"ollama_running", "Ollama running"},
    {"ollama_models", "Ollama models"},
    {"disk_space", "disk space for models"},
    {"tesseract", "tesseract"},
    {"pdftotext", "pdftotext"},
    {"tray_host", "tray host"},
    {"autostart", "autostart entry"},
    {"user_unit", "user service"},
};

using testing::read_file;

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct Outcome {
  int status = -1;  // -1: killed at the bound, or ended by a signal
  std::string out, err;
};

struct Finding {
  std::string status, detail, fix;
  bool required = false;
};

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    // A stand-in ollama program; its server is the fake.
    write_file(dir_ / "bin" / "ollama", "#!/bin/sh\necho 'ollama version is 0.9.9'\n", 0755);
  }

  // Every deadline of the doctor ten times longer than a user's (3 s for a step become 30 s): what
  // the tests find must not depend on how busy the machine is.
  std::vector<std::string> base_env(int time_scale = 10) const {
    return {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "HOME=" + (dir_ / "home").string(),
            "SSL_CERT_FILE=" + FakeCloud::trust_file(),
            "ORVANE_DOCTOR_TIME_SCALE=" + std::to_string(time_scale)};
  }
  fs::path token_file() const { return dir_ / "home" / ".config" / "orvane-agent" / "device-token"; }

  // Starts argv with env, standard output and error to files.
  pid_t start(std::vector<std::string> argv, std::vector<std::string> env) {
    const pid_t pid = testing::spawn_program(argv, env, {.out = dir_ / "out", .err = dir_ / "err"});
    EXPECT_GT(pid, 0) << argv[0];
    return pid;
  }

  // Waits for it to end; killed if it runs past a generous bound (that bound only ends a hang:
  // nothing is judged by how long a run takes).
  Outcome finish(pid_t pid) {
    Outcome o;
    if (pid < 0) return o;
    bool killed = false;
    o.status = testing::wait_for_exit(pid, 120s, &killed);
    if (killed) ADD_FAILURE() << "still running at the bound";
    o.out = read_file(dir_ / "out");
    o.err = read_file(dir_ / "err");
    // In the sanitizer build a finding there ends the program with status 1, as a failed check does.
    EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("runtime error:"), std::string::npos) << o.err;
    return o;
  }

  Outcome run(std::vector<std::string> argv, std::vector<std::string> env) {
    return finish(start(std::move(argv), std::move(env)));
  }

  Outcome doctor(const std::string& server_url, std::vector<std::string> extra_env, int time_scale = 10) {
    std::vector<std::string> env = base_env(time_scale);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run({ORVANE_AGENT_BINARY, "doctor", "--server-url", server_url, "--json"}, env);
  }

  // The findings of a --json run, by name; every check must be there, once, in order.
  std::map<std::string, Finding> findings(const Outcome& o) {
    std::map<std::string, Finding> out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    auto parsed = parse_json(o.out);
    if (!parsed || !parsed->contains("checks")) {
      ADD_FAILURE() << "not the doctor's JSON: " << o.out << o.err;
      return out;
    }
    std::vector<std::string> names;
    for (const auto& c : (*parsed)["checks"]) {
      names.push_back(c.value("name", ""));
      out[names.back()] = Finding{c.value("status", ""), c.value("detail", ""), c.value("fix", ""),
                                  c.value("required", false)};
    }
    std::vector<std::string> expected;
    for (const auto& [name, label] : kChecks)
      expected.push_back(name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ((*parsed)["ok"], o.status == 0);
    return out;
  }

  static void expect_absent(const Outcome& o, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
      EXPECT_EQ(o.out.find(s), std::string::npos) << s << " shown in: " << o.out;
      EXPECT_EQ(o.err.find(s), std::string::npos) << s << " shown in: " << o.err;
    }
  }

  const testing::TempDir tmp_{"orvane-doctor"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(Doctor, HealthySetupWithTheTokenInTheSecretService) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeOllama ollama(kOllamaPort);
  ollama.set_models({{"llama3.2:latest"}});
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  std::vector<std::string> env = base_env();
  env.push_back("TOKEN=" + std::string(kToken));
  // The token goes into a private Secret Service first; the doctor then runs in the same session.
  auto in_keyring = [&](const std::string& doctor_args) {
    return run(
        {"/bin/bash", ORVANE_SOURCE_DIR "/scripts/with-keyring.sh", "sh", "-c",
         "printf %s \"$TOKEN\" | \"$0\" --set-device-token && exec \"$0\" doctor --server-url \"$1\" " +
             doctor_args,
         ORVANE_AGENT_BINARY, cloud.server_url()},
        env);
  };
  const Outcome json = in_keyring("--json");
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  auto f = findings(json);
  const std::map<std::string, std::string> expected_status = {{"credential_store", "ok"},
                                                              {"token_file", "skip"},
                                                              {"server_url", "ok"},
                                                              {"proxy", "ok"},
                                                              {"name_resolution", "ok"},
                                                              {"tcp", "ok"},
                                                              {"tls", "ok"},
                                                              {"websocket_handshake", "ok"},
                                                              {"ollama_installed", "ok"},
                                                              {"ollama_running", "ok"},
                                                              {"ollama_models", "ok"},
                                                              {"tesseract", "ok"},
                                                              {"pdftotext", "ok"},
                                                              {"tray_host", "skip"},
                                                              {"autostart", "skip"}};
  for (const auto& [name, status] : expected_status)
    EXPECT_EQ(f[name].status, status) << name << ": " << f[name].detail;
  EXPECT_EQ(f["server_url"].detail, cloud.server_url() + " (--server-url)");
  EXPECT_EQ(f["proxy"].detail, "none");
  EXPECT_EQ(f["websocket_handshake"].detail,
            "accepted: the server took the device token (device token from the Secret Service)");
  EXPECT_NE(f["tls"].detail.find("certificate valid for localhost"), std::string::npos) << f["tls"].detail;
  EXPECT_TRUE(f["ollama_installed"].detail.starts_with("ollama version is 0.9.9"))
      << f["ollama_installed"].detail;
  EXPECT_EQ(f["ollama_running"].detail, "answers at http://localhost:11434, run by root");
  EXPECT_EQ(f["ollama_models"].detail, "1: llama3.2:latest");
  EXPECT_NE(f["tesseract"].detail.find(", with English data"), std::string::npos) << f["tesseract"].detail;
  EXPECT_TRUE(f["pdftotext"].detail.starts_with("pdftotext version ")) << f["pdftotext"].detail;
  // The handshake carried the stored token.
  ASSERT_FALSE(cloud.handshakes().empty());
  EXPECT_EQ(cloud.handshakes().back().target, std::string("/api/v1/local-agent/ws?token=") + kToken);

  const Outcome text = in_keyring("");
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  for (const auto& [name, label] : kChecks)
    EXPECT_NE(text.out.find("  " + label + " "), std::string::npos) << label << " missing from:\n"
                                                                    << text.out;
  EXPECT_NE(text.out.find("\nNothing required failed.\n"), std::string::npos) << text.out;
  expect_absent(json, {kToken});
  expect_absent(text, {kToken});
}

TEST_F(Doctor, OllamaDownFailsWithTheFix) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeCloud cloud;
  const Outcome o = doctor(cloud.server_url(), {"ORVANE_DEVICE_TOKEN=" + std::string(kToken)});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  auto f = findings(o);
  EXPECT_EQ(f["ollama_running"].status, "fail");
  EXPECT_TRUE(f["ollama_running"].required);
  EXPECT_EQ(f["ollama_running"].detail, "no answer at http://localhost:11434");
  EXPECT_EQ(f["ollama_running"].fix, "start it: orvane-agent ollama start (or: ollama serve)");
  EXPECT_EQ(f["ollama_models"].status, "skip");
  EXPECT_EQ(f["websocket_handshake"].status, "ok") << f["websocket_handshake"].detail;
  EXPECT_EQ(f["tls"].status, "skip");  // a ws:// cloud
  expect_absent(o, {kToken});
}

TEST_F(Doctor, OllamaOfAnotherUserFailsAndNamesItsOwner) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  if (!ForeignOllama::can_start()) GTEST_SKIP() << "needs root, to run the stand-in server as nobody";
  ForeignOllama nobody(65534, 65534, kOllamaPort);
  ASSERT_TRUE(nobody.ok()) << nobody.why();
  FakeCloud cloud;
  const Outcome o = doctor(cloud.server_url(), {"ORVANE_DEVICE_TOKEN=" + std::string(kToken)});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  auto f = findings(o);
  EXPECT_EQ(f["ollama_running"].status, "fail");
  EXPECT_EQ(f["ollama_running"].detail,
            "the server at localhost:11434 belongs to user \"nobody\" (uid 65534), not to the agent's user, "
            "root or "
            "the system user \"ollama\": not using it as Ollama");
  EXPECT_EQ(f["ollama_running"].fix,
            "stop the program that holds the port, then start Ollama as yourself: orvane-agent ollama start");
  EXPECT_EQ(f["ollama_models"].status, "skip");
  EXPECT_EQ(nobody.finish(), std::vector<std::string>{});
}

TEST_F(Doctor, RefusedTokenShowsTheServersStatus) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeOllama ollama(kOllamaPort);
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  cloud.set_handshake_status(401);
  const Outcome o = doctor(cloud.server_url(), {"ORVANE_DEVICE_TOKEN=" + std::string(kToken)});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  auto f = findings(o);
  EXPECT_EQ(f["tls"].status, "ok");
  EXPECT_EQ(f["websocket_handshake"].status, "fail");
  EXPECT_NE(f["websocket_handshake"].detail.find("(HTTP 401)"), std::string::npos)
      << f["websocket_handshake"].detail;
  EXPECT_NE(f["websocket_handshake"].detail.find("(device token from ORVANE_DEVICE_TOKEN)"),
            std::string::npos);
  EXPECT_NE(f["websocket_handshake"].fix.find("orvane-agent --set-device-token"), std::string::npos);
  EXPECT_EQ(f["ollama_running"].status, "ok");
  expect_absent(o, {kToken});
}

TEST_F(Doctor, SilentServerEndsInBoundedTime) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  cloud.set_handshake_fault(testing::HandshakeFault::silent);
  // Close to a user's deadlines (a TLS step gets 6 s instead of 3 s): the run ends however silent the
  // server stays. The test's own bound only ends a hang; it judges no time.
  const Outcome o = doctor(cloud.server_url(), {"ORVANE_DEVICE_TOKEN=" + std::string(kToken)}, 2);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  auto f = findings(o);
  EXPECT_EQ(f["tcp"].status, "ok");
  EXPECT_EQ(f["tls"].status, "fail");
  EXPECT_EQ(f["tls"].detail, "no answer within 6 s");
  EXPECT_EQ(f["websocket_handshake"].status, "skip");
}

TEST_F(Doctor, TokenFileOthersCanReadIsRefused) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeOllama ollama(kOllamaPort);
  FakeCloud cloud;
  write_file(token_file(), std::string(kToken) + "\n", 0644);
  const Outcome o = doctor(cloud.server_url(), {});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  auto f = findings(o);
  EXPECT_EQ(f["token_file"].status, "fail");
  EXPECT_NE(f["token_file"].detail.find(token_file().string() + " can be read by other users (mode 0644)"),
            std::string::npos)
      << f["token_file"].detail;
  EXPECT_EQ(f["token_file"].fix, "chmod 600 " + token_file().string());
  // Its token is not used; with no other source the handshake has nothing to present.
  EXPECT_EQ(f["websocket_handshake"].status, "fail");
  EXPECT_NE(f["websocket_handshake"].fix.find("--set-device-token"), std::string::npos);
  EXPECT_TRUE(cloud.handshakes().empty());
  expect_absent(o, {kToken});

  // Made private, the same file serves the handshake.
  ASSERT_EQ(::chmod(token_file().c_str(), 0600), 0);
  const Outcome fixed = doctor(cloud.server_url(), {});
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  auto g = findings(fixed);
  EXPECT_EQ(g["token_file"].status, "ok");
  EXPECT_EQ(g["token_file"].detail, token_file().string() + ": holds a token, private (mode 0600)");
  EXPECT_NE(g["websocket_handshake"].detail.find("(device token from the token file)"), std::string::npos);
  expect_absent(fixed, {kToken});
}

// On a desktop: the tray host on the session bus (a stand-in StatusNotifierWatcher) and the login item.
// Neither is required.
TEST_F(Doctor, DesktopItemsTrayHostAndAutostart) {
  const fs::path ready = dir_ / "tray-ready";
  const fs::path report = dir_ / "report";
  std::vector<std::string> env = base_env();
  env.push_back("DISPLAY=:0");  // a desktop session; the doctor opens no window
  env.push_back("READY=" + ready.string());
  env.push_back("REPORT=" + report.string());
  env.push_back("TRAY_HOST=" ORVANE_STANDIN_TRAY_HOST);
  // In a session bus of its own (whose services, started on demand, write to the bus's output: the
  // report goes to a file of its own), with a tray host running, then without one. The stand-in host
  // prints "ready" once it owns the watcher name.
  auto doctor_on_bus = [&](const std::string& before, const std::string& after) {
    Outcome o = run({"/usr/bin/dbus-run-session", "--", "sh", "-c",
                     before + "\"$0\" doctor --json > \"$REPORT\"; status=$?; " + after + "exit $status",
                     ORVANE_AGENT_BINARY},
                    env);
    o.out = read_file(report);
    return o;
  };
  const Outcome with_host = doctor_on_bus(
      "\"$TRAY_HOST\" > \"$READY\" & host=$!; "
      "i=0; while ! grep -q ready \"$READY\" && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done; ",
      "kill $host; wait $host; ");
  auto f = findings(with_host);
  EXPECT_EQ(f["tray_host"].status, "ok") << f["tray_host"].detail;
  EXPECT_EQ(f["autostart"].status, "warn");
  EXPECT_EQ(f["autostart"].detail, "off: the agent does not start at login");
  EXPECT_FALSE(f["tray_host"].required || f["autostart"].required);

  write_file(dir_ / "home" / ".config" / "autostart" / "ai.orvane.agent.desktop",
             "[Desktop Entry]\nType=Application\nName=Orvane Agent\nExec=/usr/bin/orvane-agent --hidden\n",
             0644);
  auto g = findings(doctor_on_bus("", ""));
  EXPECT_EQ(g["tray_host"].status, "warn");
  EXPECT_NE(g["tray_host"].fix.find("AppIndicator"), std::string::npos) << g["tray_host"].fix;
  EXPECT_EQ(g["autostart"].status, "ok") << g["autostart"].detail;
}

// Behind a real proxy with a password, for a cloud name only the proxy resolves. The Ollama client
// is never proxied, even with a proxy set for plain http.
TEST_F(Doctor, ThroughTinyproxyWithoutShowingItsPassword) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeOllama ollama(kOllamaPort);
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  testing::Tinyproxy tinyproxy({.port = 3128,
                                .user = "proxyuser",
                                .password = "Pr0xy-Pass_1",
                                .connect_ports = {cloud.port()},
                                .hosts = {{testing::kUnresolvableCloudName, "127.0.0.1"}}});
  ASSERT_TRUE(tinyproxy.ok()) << tinyproxy.why();
  const std::string proxy_url = tinyproxy.url("proxyuser:Pr0xy-Pass_1");
  const Outcome o = doctor(cloud.server_url_for(testing::kUnresolvableCloudName),
                           {"ORVANE_DEVICE_TOKEN=" + std::string(kToken), "https_proxy=" + proxy_url,
                            "http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9"});
  EXPECT_EQ(o.status, 0) << o.out << o.err << tinyproxy.log();
  auto f = findings(o);
  EXPECT_EQ(f["proxy"].detail, "http://127.0.0.1:3128 (from https_proxy), with a user name and password");
  EXPECT_EQ(f["name_resolution"].detail, std::string("127.0.0.1 (the proxy; it resolves ") +
                                             testing::kUnresolvableCloudName +
                                             " itself) is an address: nothing to resolve");
  EXPECT_EQ(f["websocket_handshake"].status, "ok") << f["websocket_handshake"].detail;
  EXPECT_EQ(f["ollama_running"].status, "ok");
  expect_absent(o, {kToken, "Pr0xy", "Pass", "proxyuser"});

  // A wrong password: the proxy's refusal, quoted, and the fix; still no credentials shown.
  const Outcome refused = doctor(
      cloud.server_url_for(testing::kUnresolvableCloudName),
      {"ORVANE_DEVICE_TOKEN=" + std::string(kToken), "HTTPS_PROXY=" + tinyproxy.url("proxyuser:Wrong-Pass")});
  EXPECT_EQ(refused.status, 1);
  auto r = findings(refused);
  EXPECT_EQ(r["tcp"].status, "fail");
  EXPECT_NE(
      r["tcp"].detail.find("refused the tunnel: \"HTTP/1.0 401 Unauthorized\""),  // tinyproxy's word for it
      std::string::npos)
      << r["tcp"].detail;
  EXPECT_NE(r["tcp"].fix.find("user name and password"), std::string::npos);
  expect_absent(refused, {kToken, "Wrong-Pass", "proxyuser"});
}

// The headless agent takes its proxy from the environment, asks it for the tunnel by name, and
// never resolves the cloud's name itself.
TEST_F(Doctor, HeadlessAgentConnectsThroughTheProxyInItsEnvironment) {
  FakeCloud cloud(FakeCloudOptions{.tls = true});
  testing::FakeProxy proxy;
  std::vector<std::string> env = base_env();
  env.push_back("ORVANE_DEVICE_TOKEN=" + std::string(kToken));
  env.push_back("ORVANE_LOG=info");
  env.push_back("HTTPS_PROXY=" + proxy.url("agent:S3cret-Word"));
  std::vector<std::string> argv = {ORVANE_AGENT_BINARY, "--headless", "--server-url",
                                   cloud.server_url_for(testing::kUnresolvableCloudName)};
  const pid_t agent = start(argv, env);
  const bool connected = cloud.wait_until([&] { return !cloud.texts().empty(); });
  if (agent > 0) ::kill(agent, SIGTERM);
  const Outcome stopped = finish(agent);
  EXPECT_EQ(stopped.status, 0);
  ASSERT_TRUE(connected) << read_file(dir_ / "err");
  ASSERT_FALSE(proxy.requests().empty());
  const std::string authority =
      std::string(testing::kUnresolvableCloudName) + ":" + std::to_string(cloud.port());
  EXPECT_EQ(proxy.requests()[0].request_line, "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic YWdlbnQ6UzNjcmV0LVdvcmQ=");
  const std::string log = read_file(dir_ / "err");
  EXPECT_NE(log.find("Connecting through the proxy " + proxy.url()), std::string::npos) << log;
  EXPECT_EQ(log.find("S3cret-Word"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  orvane::g_private_network = orvane::testing::enter_private_network(orvane::g_private_network_why);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
