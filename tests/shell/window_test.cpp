// The desktop agent in a real WebKitGTK window under Xvfb, driven by WebKitWebDriver, with the
// loopback fake cloud and fake Ollama, a stand-in tray host on a private session bus and X11 close
// requests. The tests run in a network namespace of their own, where the fake Ollama takes the port
// the agent looks for Ollama at.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "fakes/private_network.h"
#include "gui_support.h"
#include "wizard_flow.h"

namespace orvane::testing {

bool g_private_network = false;
std::string g_private_network_why;

namespace {

const std::string kAgent = ORVANE_AGENT_BINARY;
// Nothing listens on port 1: an agent that finds a stored token never reaches beyond loopback.
const std::string kNoCloud = "http://127.0.0.1:1";
constexpr unsigned short kOllamaPort = 11434;  // where the agent looks for Ollama

// The standard output of a shell command.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
      out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// The keys of a JSON value in their order, nested: an object becomes [[key, shape of its value], ...],
// an array the list of its items' shapes, anything else null. The page answers in the same form.
json key_shape(const ordered_json& value) {
  if (value.is_object()) {
    json out = json::array();
    for (const auto& [key, item] : value.items())
      out.push_back(json::array({key, key_shape(item)}));
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value)
      out.push_back(key_shape(item));
    return out;
  }
  return nullptr;
}
constexpr const char* kPageKeyShape = R"(
  const shape = (v) => Array.isArray(v) ? v.map(shape)
      : v !== null && typeof v === 'object' ? Object.keys(v).map((k) => [k, shape(v[k])]) : null;)";

// A loopback listener that only counts connections: the target of a fetch that the policy must block.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Each test gets its own data, config and runtime folders, and a browser stand-in registered as the
// default https: handler, which writes each URL it is given to a file.
class DesktopAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = dirs_.path();
    for (const char* sub : {"/data/applications", "/config", "/cache", "/run"})
      std::filesystem::create_directories(home + sub);
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    opened_file_ = home + "/opened.txt";
    const std::string browser = home + "/browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file_ << "'\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::ofstream(home + "/data/applications/orvane-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser << " %u\n"
        << "MimeType=x-scheme-handler/https;\n";
    std::ofstream(home + "/config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=orvane-test-browser.desktop\n";
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("ORVANE_LOG", "info", 1);
  }

  std::vector<std::string> opened_urls() const {
    std::vector<std::string> out;
    std::ifstream in(opened_file_);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

  TempDir dirs_;
  std::string opened_file_;
};

// Waits in the page until the document has loaded from our scheme.
void wait_for_page(WebDriver& wd) {
  ASSERT_TRUE(wait_for([&] {
    json r = wd.execute("return document.readyState === 'complete' ? location.href : '';");
    return r.is_string() && r.get<std::string>().rfind("orvane://localhost/", 0) == 0;
  }));
}

// Runs a page expression through WebDriver (scripts of automation are outside the page's policy)
// and answers {ok, value} or {ok: false, isError, message}.
json page_call(WebDriver& wd, const std::string& expr) {
  return wd.execute_async(R"(
    const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => ()" +
                          expr + R"()).then(
      (value) => done({ok: true, value: value === undefined ? null : value}),
      (e) => done({ok: false, isError: e instanceof Error, message: String(e && e.message)}));
  )");
}

TEST_F(DesktopAgent, PageBridgeAndPolicy) {
  FakeCloud cloud;
  CountingListener foreign;
  WebDriver wd;
  ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", cloud.server_url()}))
      << wd.last_error;
  wait_for_page(wd);

  // The page and every file come with their type and the policy.
  json head = wd.execute_async(R"(
    const done = arguments[arguments.length - 1];
    Promise.all([fetch('/index.html'), fetch('/no/such/file.js')]).then(([a, b]) => done({
      status: a.status, type: a.headers.get('content-type'), csp: a.headers.get('content-security-policy'),
      missing: b.status, missingCsp: b.headers.get('content-security-policy')}), (e) => done(String(e)));
  )");
  EXPECT_EQ(head["status"], 200) << head;
  EXPECT_EQ(head["type"], "text/html; charset=utf-8");
  EXPECT_EQ(
      head["csp"],
      "default-src 'self'; connect-src 'self' https://*.orvane.ai wss://*.orvane.ai http://localhost:*");
  EXPECT_EQ(head["missing"], 404);
  EXPECT_EQ(head["missingCsp"], head["csp"]);

  auto call = [&](const std::string& expr) { return page_call(wd, expr); };

  // The bridge is defined and cannot be replaced.
  EXPECT_EQ(call("Object.keys(window.orvane).sort().join(',')")["value"], "invoke,listen,openUrl");
  EXPECT_EQ(
      call("(() => { try { window.orvane = 1; } catch (e) {} return typeof window.orvane; })()")["value"],
      "object");

  // Commands: results, an argument error and a not-found error, each naming what is wrong.
  EXPECT_EQ(call("window.orvane.invoke('get_watch_folders')")["value"], json::array());
  EXPECT_EQ(call("window.orvane.invoke('add_watch_folder', {path: '/srv/docs'})")["value"], nullptr);
  EXPECT_EQ(call("window.orvane.invoke('get_watch_folders', {})")["value"], json::array({"/srv/docs"}));
  json bad_arg = call("window.orvane.invoke('add_watch_folder', {})");
  EXPECT_FALSE(bad_arg["ok"]);
  EXPECT_TRUE(bad_arg["isError"]);
  EXPECT_NE(bad_arg["message"].get<std::string>().find("add_watch_folder"), std::string::npos) << bad_arg;
  EXPECT_NE(bad_arg["message"].get<std::string>().find("path"), std::string::npos) << bad_arg;
  json unknown = call("window.orvane.invoke('open_the_pod_bay_doors')");
  EXPECT_FALSE(unknown["ok"]);
  EXPECT_TRUE(unknown["isError"]);
  EXPECT_NE(unknown["message"].get<std::string>().find("open_the_pod_bay_doors"), std::string::npos)
      << unknown;

  // Every command answers through the bridge: a result, or an Error with its text. install_ollama is
  // left out: it would fetch the install script from the internet.
  const std::string folder = dirs_.path() + "/data";
  const json commands = json::parse(R"([
    ["get_status", {}], ["pause_agent", {}], ["resume_agent", {}], ["set_server_url", {"url": "CLOUD"}],
    ["remove_watch_folder", {"path": "/nowhere"}], ["get_watch_folders", {}], ["scan_folder", {"path": "FOLDER"}],
    ["get_gpu_info", {}], ["get_model_recommendation", {}], ["detect_ollama_status", {}], ["get_ollama_models", {}],
    ["pull_ollama_model", {"name": "tiny:latest"}], ["start_ollama", {}], ["is_autostart_enabled", {}],
    ["enable_autostart", {}], ["disable_autostart", {}]])");
  for (const auto& c : commands) {
    std::string args = c[1].dump();
    if (auto at = args.find("FOLDER"); at != std::string::npos) args.replace(at, 6, folder);
    if (auto at = args.find("CLOUD"); at != std::string::npos) args.replace(at, 5, cloud.server_url());
    json r = call("window.orvane.invoke('" + c[0].get<std::string>() + "', " + args + ")");
    EXPECT_TRUE(r["ok"] == true || (r["isError"] == true && !r["message"].get<std::string>().empty()))
        << c << r;
  }
  EXPECT_EQ(call("window.orvane.invoke('get_status')")["value"]["status"], "online");
  EXPECT_EQ(call("window.orvane.invoke('is_autostart_enabled')")["value"], false);

  // listen: only the core's UI events; a refused name leaves the page working.
  json refused = call("window.orvane.listen('window-close', () => {})");
  EXPECT_FALSE(refused["ok"]);
  EXPECT_TRUE(refused["isError"]);
  EXPECT_EQ(call("window.orvane.listen('task-failed', () => {}).then((off) => typeof off)")["value"],
            "function");
  EXPECT_EQ(call("window.orvane.invoke('get_watch_folders')")["value"], json::array({"/srv/docs"}));

  // The policy blocks a connection to a host outside connect-src (no connection is made), inline
  // scripts and eval.
  json blocked =
      call("fetch('http://127.0.0.1:" + std::to_string(foreign.port()) + "/x').then(() => 'fetched')");
  EXPECT_FALSE(blocked["ok"]) << blocked;
  EXPECT_EQ(foreign.accepted(), 0);
  EXPECT_EQ(
      call(R"((() => { const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';
                     document.body.appendChild(s); return window.inlineRan === true; })())")["value"],
      false);
  json evaluated = wd.execute_async(R"(
    const done = arguments[arguments.length - 1];
    try { done(String(window['ev' + 'al']('1 + 1'))); } catch (e) { done(e.name); })");
  EXPECT_EQ(evaluated, "EvalError");

  // openUrl opens https: links in the default browser, and nothing else (no whitespace, control
  // characters or user name either); links and window.open of the page do the same, and the window
  // stays on the page.
  for (const char* url : {"http://example.com/", "file:///etc/passwd", "javascript:alert(1)",
                          "orvane://localhost/x", "https:nohost", "https://localhost:1/ok\nX", "https://a b/",
                          "https://evil.com\\@good.com/", "https://user@orvane.ai/"}) {
    json r = call(std::string("window.orvane.openUrl(") + json(url).dump() + ")");
    EXPECT_FALSE(r["ok"]) << url;
    EXPECT_TRUE(r["isError"]) << url;
  }
  // The browser gets GLib's normalised form.
  EXPECT_EQ(call("window.orvane.openUrl('HTTPS://orvane.ai:443/x/../dashboard')")["value"], nullptr);
  wd.execute(R"(
    const a = document.createElement('a'); a.id = 'ext'; a.href = 'https://orvane.ai/docs'; a.target = '_blank';
    a.textContent = 'docs'; document.body.appendChild(a);
    const b = document.createElement('button'); b.id = 'pop'; b.textContent = 'pop';
    b.onclick = () => window.open('https://orvane.ai/popup'); document.body.appendChild(b);
    const c = document.createElement('a'); c.id = 'mail'; c.href = 'mailto:x@example.com'; c.textContent = 'mail';
    document.body.appendChild(c);)");
  wd.click(wd.find_element("#mail"));
  wd.click(wd.find_element("#ext"));
  wd.click(wd.find_element("#pop"));
  // Each launch is its own process, so the three reach the stand-in browser in any order.
  ASSERT_TRUE(wait_for([&] { return opened_urls().size() >= 3; })) << opened_urls().size();
  std::vector<std::string> opened = opened_urls();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://orvane.ai/dashboard", "https://orvane.ai/docs",
                                              "https://orvane.ai/popup"}));
  EXPECT_EQ(wd.execute("return location.href;"), "orvane://localhost/index.html");

  // set_device_token against the fake cloud: agent-status "online" reaches every listen handler.
  EXPECT_EQ(call(R"((async () => {
      window.seen = [];
      await window.orvane.listen('agent-status', (p) => window.seen.push(['a', p]));
      await window.orvane.listen('agent-status', (p) => window.seen.push(['b', p]));
      return window.orvane.invoke('set_device_token', {token: 'tok-123'});
    })())")["value"],
            nullptr);
  ASSERT_TRUE(wait_for([&] { return wd.execute("return window.seen.length;") == 2; }));
  EXPECT_EQ(wd.execute("return window.seen;"), json::parse(R"([["a",{"status":"online","ws_connected":true}],
                                                                ["b",{"status":"online","ws_connected":true}]])"));
  EXPECT_EQ(cloud.connections(), 1);
  ASSERT_FALSE(cloud.handshakes().empty());
  EXPECT_NE(cloud.handshakes()[0].target.find("token=tok-123"), std::string::npos);
}

TEST_F(DesktopAgent, OnlyThePagesTopFrameOfItsOwnOriginIsAnswered) {
  const std::string log_file = dirs_.path() + "/agent.log";
  auto log = [&] {
    std::ifstream in(log_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  WebDriver wd(log_file);
  ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", kNoCloud})) << wd.last_error;
  wait_for_page(wd);
  const std::string refused = "bridge: requests are answered only for the agent's own page";

  // Every frame reaches the message handler: an empty frame and a frame of our own origin post to it
  // (as the bridge would, and in the bridge's form with a guessed key), as does the top frame without
  // the bridge. None is answered, and nothing changes.
  json framed = wd.execute_async(R"(
    const done = arguments[arguments.length - 1];
    const frame = (src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      if (src) { f.onload = () => resolve(f.contentWindow); f.src = src; }
      document.body.appendChild(f);
      if (!src) resolve(f.contentWindow);
    });
    (async () => {
      const out = {};
      const windows = {top: window, blank: await frame(''), same: await frame('/style.css')};
      for (const [name, w] of Object.entries(windows)) {
        const text = JSON.stringify({kind: 'invoke', command: 'add_watch_folder', args: {path: '/from/' + name}});
        for (const [form, message] of [['text', text], ['keyed', ['0123456789abcdef0123456789abcdef', text]]]) {
          try {
            out[name + ' ' + form] = {ok: true, value: await w.webkit.messageHandlers.orvane.postMessage(message)};
          } catch (e) {
            out[name + ' ' + form] = {ok: false, message: String(e && e.message)};
          }
        }
      }
      return out;
    })().then(done, (e) => done(String(e)));)");
  ASSERT_TRUE(framed.is_object() && !framed.contains("error")) << framed;
  EXPECT_EQ(framed.size(), 6u) << framed;
  for (const auto& [name, r] : framed.items()) {
    EXPECT_EQ(r["ok"], false) << name << " " << r;
    EXPECT_EQ(r["message"], refused) << name;
  }
  EXPECT_EQ(page_call(wd, "window.orvane.invoke('get_watch_folders')")["value"], json::array());

  // A request is read up to 1 MiB of JSON text; one byte more is refused before it is parsed, with
  // the reason. The command's own answers are unchanged.
  json sizes = wd.execute_async(R"(
    const done = arguments[arguments.length - 1];
    const room = 1024 * 1024 - JSON.stringify({kind: 'invoke', command: 'add_watch_folder', args: {path: ''}}).length;
    const add = (n) => window.orvane.invoke('add_watch_folder', {path: '/' + 'x'.repeat(n - 1)})
        .then((v) => ({ok: true, value: v}), (e) => ({ok: false, isError: e instanceof Error, message: e.message}));
    (async () => [await add(room), await add(room + 1), await add(64 * 1024 * 1024),
                  (await window.orvane.invoke('get_watch_folders')).map((p) => p.length)])()
      .then(done, (e) => done(String(e)));)");
  ASSERT_TRUE(sizes.is_array() && sizes.size() == 4) << sizes.dump().substr(0, 300);
  EXPECT_EQ(sizes[0], json::parse(R"({"ok": true, "value": null})"));
  for (int i : {1, 2}) {
    EXPECT_EQ(sizes[i]["ok"], false) << sizes[i];
    EXPECT_EQ(sizes[i]["isError"], true) << sizes[i];
    EXPECT_EQ(sizes[i]["message"].get<std::string>().rfind(
                  "bridge: a request may hold at most 1 MiB of JSON text", 0),
              0u)
        << sizes[i];
  }
  ASSERT_EQ(sizes[3].size(), 1u) << sizes[3];
  EXPECT_GT(sizes[3][0].get<int>(), 1000 * 1000);

  // Our scheme serves any host alike, but the window shows only the page's own origin: navigating to
  // another host is refused (the refusal is logged), and the page stays with a working bridge.
  wd.execute("location.href = 'orvane://evil.example/index.html';");
  ASSERT_TRUE(wait_for([&] {
    return log().find("Navigation to orvane://evil.example/index.html refused") != std::string::npos;
  })) << log();
  EXPECT_EQ(wd.execute("return location.href;"), "orvane://localhost/index.html");
  EXPECT_EQ(page_call(wd, "window.orvane.invoke('remove_watch_folder', {path: '/nowhere'})")["value"],
            nullptr);
}

TEST_F(DesktopAgent, EventsBeforeThePageListensAreKeptAndDelivered) {
  // A token in the credential store: the link comes up at start, before the page subscribes.
  FakeCloud cloud;
  const std::string cmd = "printf stored-token | " + kAgent + " --set-device-token >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  WebDriver wd;
  ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", cloud.server_url()}))
      << wd.last_error;
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.connections() == 1; }));
  wait_for_page(wd);
  json got = wd.execute_async(R"(
    const done = arguments[arguments.length - 1];
    window.orvane.listen('agent-status', (p) => done(p));)");
  EXPECT_EQ(got, json::parse(R"({"status":"online","ws_connected":true})"));
}

// The page sees results and event payloads with the keys in the order the core wrote them, also in
// nested records: objects the core builds key by key in ascending order, records in their field order.
TEST_F(DesktopAgent, ResultsAndEventsKeepTheCoresKeyOrder) {
  FakeCloud cloud;
  WebDriver wd;
  ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", cloud.server_url()}))
      << wd.last_error;
  wait_for_page(wd);
  auto page_shape = [&](const std::string& command) {
    return wd.execute_async(std::string(kPageKeyShape) + R"(
      const done = arguments[arguments.length - 1];
      window.orvane.invoke(arguments[0]).then((v) => done(shape(v)), (e) => done('failed: ' + e.message));)",
                            json::array({command}));
  };
  auto core_shape = [&](const std::string& cli) {
    const std::string text = command_output(kAgent + " " + cli + " 2>/dev/null");
    return key_shape(ordered_json::parse(text));
  };

  // The CLI prints what the core writes for the same values.
  const json hardware = core_shape("hardware");
  ASSERT_EQ(hardware.size(), 10u) << hardware;
  json status_shape = json::array();
  for (const char* key : {"hardware", "ollama_available", "status", "ws_connected"})
    status_shape.push_back(json::array({key, key == std::string("hardware") ? hardware : json(nullptr)}));
  const struct {
    const char* command;
    json expected;
  } cases[] = {
      {"get_status", status_shape},
      {"get_model_recommendation", core_shape("recommend")},
      {"detect_ollama_status", core_shape("ollama status")},
      {"get_gpu_info", key_shape(ordered_json::parse(
                           R"({"name":"","vram_gb":null,"cuda_version":null,"metal_available":false})"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_shape(c.command), c.expected) << c.command;

  // Event payloads: the link's status, and a configuration update whose data the core passes on as
  // it read it (keys ascending at every level).
  json subscribed = wd.execute_async(std::string(kPageKeyShape) + R"(
    const done = arguments[arguments.length - 1];
    window.shapes = {};
    const keep = (name) => (p) => { window.shapes[name] = shape(p); };
    Promise.all([window.orvane.listen('agent-status', keep('agent-status')),
                 window.orvane.listen('config-updated', keep('config-updated'))])
      .then(() => window.orvane.invoke('set_device_token', {token: 'tok-order'}))
      .then(done, (e) => done('failed: ' + e.message));)");
  ASSERT_EQ(subscribed, nullptr);
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.connections() == 1; }));
  const std::string data = R"({"zeta":1,"alpha":{"y":true,"b":[{"d":1,"c":2.5}]},"mid":"x"})";
  cloud.send_text(R"({"type":"config_update","data":)" + data + "}");
  ASSERT_TRUE(wait_for([&] { return wd.execute("return Object.keys(window.shapes).length;") == 2; }))
      << wd.execute("return window.shapes;");
  EXPECT_EQ(wd.execute("return window.shapes['agent-status'];"),
            key_shape(ordered_json::parse(R"({"status":"online","ws_connected":true})")));
  EXPECT_EQ(
      wd.execute("return window.shapes['config-updated'];"),
      key_shape(ordered_json::parse(R"({"alpha":{"b":[{"c":2.5,"d":1}],"y":true},"mid":"x","zeta":1})")));
}

TEST_F(DesktopAgent, PageStorageIsKeptAcrossRestarts) {
  {
    WebDriver wd;
    ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", kNoCloud})) << wd.last_error;
    wait_for_page(wd);
    wd.execute("localStorage.setItem('orvane-agent-wizard', JSON.stringify({step: 3}));");
  }
  WebDriver wd;
  ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", kNoCloud})) << wd.last_error;
  wait_for_page(wd);
  EXPECT_EQ(wd.execute("return localStorage.getItem('orvane-agent-wizard');"), R"({"step":3})");
}

// First start: the wizard completed against the fake Ollama and the fake cloud, as a user does it.
// Second start, with the same data folder and keyring: the main window at once, online with the
// stored token.
TEST_F(DesktopAgent, SetupWizardToTheMainWindowAndAgainAfterARestart) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  FakeCloud cloud;
  FakeOllama ollama(kOllamaPort);
  // `ollama --version` answers as the installed program does.
  const std::string bin = dirs_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/ollama") << "#!/bin/sh\n[ \"$1\" = --version ] && echo 'ollama version is 0.5.7'\n";
  std::filesystem::permissions(bin + "/ollama", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{path};
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.wizard-device";
  // A first start: no token from an earlier test in the keyring.
  // (secret-tool's status says whether there was one to clear.)
  [[maybe_unused]] const int cleared =
      std::system("secret-tool clear service orvane-agent account device_token");
  ASSERT_EQ(command_output("secret-tool lookup service orvane-agent account device_token"), "");

  {
    // Started without a usable server URL: only the one saved in the wizard reaches the cloud.
    WebDriver wd;
    ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", kNoCloud})) << wd.last_error;
    wait_for_page(wd);
    const WizardOutcome run = complete_wizard(wd, {cloud.server_url(), token, {}});
    ASSERT_EQ(run.failure, "");

    // Both recommended models were pulled, chat model first, through Ollama's streamed pull.
    std::vector<std::string> pulled;
    for (const auto& r : ollama.requests()) {
      if (r.target != "/api/pull") continue;
      const json body = json::parse(r.body, nullptr, false);
      pulled.push_back(body.value("model", body.value("name", std::string())));
    }
    EXPECT_EQ(pulled, run.models);
    // The token reached the cloud by the saved server URL, and is in the Secret Service.
    ASSERT_GE(cloud.connections(), 1);
    EXPECT_NE(cloud.handshakes()[0].target.find("token=" + token), std::string::npos)
        << cloud.handshakes()[0].target;
    EXPECT_EQ(command_output("secret-tool lookup service orvane-agent account device_token"), token);

    // The completion record, keys in their order.
    const json stored = wd.execute("return localStorage.getItem('orvane-agent-wizard');");
    ASSERT_TRUE(stored.is_string()) << stored;
    const ordered_json record = ordered_json::parse(stored.get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
      keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"completed", "completed_at", "ollama_installed",
                                              "models_pulled", "token_set"}));
    EXPECT_EQ(record["completed"], true);
    EXPECT_EQ(record["ollama_installed"], true);
    EXPECT_EQ(record["models_pulled"], ordered_json(run.models));
    EXPECT_EQ(record["token_set"], true);
    EXPECT_TRUE(wait_for_text(wd, "Connected to cloud")) << page_text(wd);
  }
  // The session's end quits the agent: its link closes.
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.disconnects() == cloud.connections(); }));
  const int first_run_links = cloud.connections();

  // The server URL is not kept across a restart; the token and the wizard's record are.
  WebDriver wd;
  ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", cloud.server_url()}))
      << wd.last_error;
  wait_for_page(wd);
  ASSERT_TRUE(wait_for([&] { return badge(wd) == "online"; })) << page_text(wd);
  EXPECT_TRUE(wait_for_text(wd, "Connected to cloud")) << page_text(wd);
  EXPECT_FALSE(page_shows(wd, "Step 1 of 3")) << page_text(wd);
  EXPECT_FALSE(page_shows(wd, "Welcome to Orvane Agent")) << page_text(wd);
  ASSERT_EQ(cloud.connections(), first_run_links + 1);
  EXPECT_NE(cloud.handshakes().back().target.find("token=" + token), std::string::npos)
      << cloud.handshakes().back().target;
}

TEST_F(DesktopAgent, TrayMenuAndCloseRequests) {
  StandInWatcher watcher;
  WebDriver wd;
  ASSERT_TRUE(wd.start_session(kAgent, {"--automation", "--server-url", kNoCloud})) << wd.last_error;
  wait_for_page(wd);
  ASSERT_TRUE(wait_for([&] { return watcher.item().has_value(); }));
  EXPECT_EQ(watcher.item_property("Title"), "Orvane Agent \xE2\x80\x94 Offline");
  // The image is a symbolic icon: one mid-grey the desktop can recolour, never a black image that
  // vanishes on a dark panel.
  const std::string icon = watcher.item_property("IconName");
  EXPECT_TRUE(icon.ends_with("/ai.orvane.agent-tray-symbolic.svg")) << icon;
  std::ifstream svg(icon);
  const std::string image((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
  EXPECT_NE(image.find("fill=\"#bebebe\""), std::string::npos) << image;
  EXPECT_EQ(image.find("#000000"), std::string::npos) << image;
  std::vector<std::string> labels;
  for (const auto& [id, label] : watcher.menu())
    labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Settings", "Pause", "Quit Orvane Agent"}));

  XWindow x;
  ASSERT_TRUE(wait_for([&] { return x.find("Orvane Agent", watcher.item_pid()) && x.viewable(); }));
  wd.execute("window.kept = 'state of the page';");

  // With a tray host, a close request hides the window; the process and the page live on.
  x.send_close_request();
  ASSERT_TRUE(wait_for([&] { return !x.viewable(); }));
  EXPECT_EQ(wd.execute("return window.kept;"), "state of the page");

  // "Show Settings" brings the same page back.
  ASSERT_TRUE(wait_for([&] { return watcher.click("Show Settings"); }));
  ASSERT_TRUE(wait_for([&] { return x.viewable(); }));
  EXPECT_EQ(wd.execute("return window.kept;"), "state of the page");

  // Ctrl+W is a close request too.
  x.send_key("w", true);
  ASSERT_TRUE(wait_for([&] { return !x.viewable(); }));
  ASSERT_TRUE(wait_for([&] { return watcher.click("Show Settings"); }));
  ASSERT_TRUE(wait_for([&] { return x.viewable(); }));

  // "Pause" toggles the status on the runtime: offline -> paused -> online.
  auto status = [&] {
    return wd.execute_async(R"(const done = arguments[arguments.length - 1];
      window.orvane.invoke('get_status').then((s) => done(s.status), (e) => done(e.message));)");
  };
  EXPECT_EQ(status(), "offline");
  ASSERT_TRUE(watcher.click("Pause"));
  ASSERT_TRUE(wait_for([&] { return status() == "paused"; }));
  ASSERT_TRUE(watcher.click("Pause"));
  ASSERT_TRUE(wait_for([&] { return status() == "online"; }));
  EXPECT_EQ(watcher.item_property("Title"), "Orvane Agent \xE2\x80\x94 Offline");
}

TEST_F(DesktopAgent, QuitFromTheTrayAndCtrlQEndWithExitZero) {
  {
    StandInWatcher watcher;
    AgentProcess agent(kAgent, {"--server-url", kNoCloud});
    ASSERT_TRUE(wait_for([&] { return watcher.item_pid() == agent.pid(); })) << agent.err();
    ASSERT_TRUE(wait_for([&] { return watcher.click("Quit Orvane Agent"); })) << agent.err();
    EXPECT_EQ(agent.wait_exit(), 0) << agent.err();
  }
  AgentProcess agent(kAgent, {"--server-url", kNoCloud});
  XWindow x;
  ASSERT_TRUE(wait_for([&] { return x.find("Orvane Agent", agent.pid()) && x.viewable(); })) << agent.err();
  x.send_key("q", true);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.err();
}

TEST_F(DesktopAgent, WithoutTrayHostCloseMinimisesAndWarnsOnce) {
  AgentProcess agent(kAgent, {"--server-url", kNoCloud});
  XWindow x;
  ASSERT_TRUE(wait_for([&] { return x.find("Orvane Agent", agent.pid()) && x.viewable(); })) << agent.err();
  ASSERT_TRUE(wait_for([&] { return agent.err().find("No system tray host") != std::string::npos; }));
  x.send_close_request();
  ASSERT_TRUE(wait_for([&] { return x.saw_minimise_request(); }));
  EXPECT_TRUE(x.viewable());
  x.send_close_request();
  ASSERT_TRUE(wait_for([&] { return x.saw_minimise_request(); }));
  EXPECT_TRUE(x.viewable());
  const std::string err = agent.err();
  EXPECT_EQ(err.find("No system tray host"), err.rfind("No system tray host")) << err;
}

// The window's process lives while someone looks: these agents run with a short grace period (the
// product keeps a hidden window's process 30 s) and, where a test looks into the page, with the
// inspector address WebKitWebDriver would hand over, so a driver can attach to each new window
// process in turn. Ends of window processes are seen from outside: processes, X windows, the tray.
class WindowLifecycle : public DesktopAgent {
 protected:
  void SetUp() override {
    DesktopAgent::SetUp();
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    inspector_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Starts the agent with `grace_ms` as its grace period; `inspect`: driven through the inspector.
  std::unique_ptr<AgentProcess> start(int grace_ms, bool inspect) {
    ::setenv("ORVANE_WINDOW_GRACE_MS", std::to_string(grace_ms).c_str(), 1);
    if (inspect) ::setenv("WEBKIT_INSPECTOR_SERVER", inspector_.c_str(), 1);
    std::vector<std::string> args{"--server-url", kNoCloud};
    if (inspect) args.insert(args.begin(), "--automation");
    auto agent = std::make_unique<AgentProcess>(kAgent, args);
    ::unsetenv("ORVANE_WINDOW_GRACE_MS");
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    return agent;
  }
  // The agent's window process once its window is mapped.
  pid_t shown_window(AgentProcess& agent, XWindow& x) {
    pid_t pid = -1;
    EXPECT_TRUE(wait_for([&] {
      pid = window_process_of(agent.pid());
      return pid > 0 && x.find("Orvane Agent", pid) && x.viewable();
    })) << agent.err();
    return pid;
  }
  static bool running(AgentProcess& agent) { return ::kill(agent.pid(), 0) == 0; }
  // The whole of /proc/PID/<name> (NUL separators kept).
  static std::string proc_text(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }
  std::string inspector_;
};

TEST_F(WindowLifecycle, AHiddenWindowsProcessEndsAfterTheGracePeriodAndShowBringsAFreshPageOfTheSameState) {
  StandInWatcher watcher;
  auto agent = start(1000, true);
  ASSERT_TRUE(wait_for([&] { return watcher.item_pid() == agent->pid(); })) << agent->err();
  XWindow x;
  const pid_t first = shown_window(*agent, x);
  ASSERT_GT(first, 0);
  // The agent process, which draws nothing, has loaded no GL driver (GDK would load Mesa's, and LLVM
  // with it); the window process, which draws the page, is not told to do without GL.
  const std::string maps = proc_text(agent->pid(), "maps");
  ASSERT_NE(maps.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
  EXPECT_EQ(maps.find("libLLVM"), std::string::npos);
  EXPECT_EQ(proc_text(first, "environ").find("GDK_GL="), std::string::npos);
  {
    WebDriver wd({}, inspector_);
    ASSERT_TRUE(wd.start_session("", {})) << wd.last_error;
    wait_for_page(wd);
    wd.execute("window.kept = 'state of the first page';");
    wd.execute("localStorage.setItem('orvane-agent-wizard', JSON.stringify({completed: true}));");
    EXPECT_EQ(page_call(wd, "window.orvane.invoke('add_watch_folder', {path: '/kept'})")["value"], nullptr);
    ASSERT_TRUE(watcher.click("Pause"));
    ASSERT_TRUE(wait_for([&] {
      return page_call(wd, "window.orvane.invoke('get_status').then((s) => s.status)")["value"] == "paused";
    }));
    // Closed: hidden at once, the process ends after the grace period; the agent and its tray stay.
    x.send_close_request();
    ASSERT_TRUE(wait_for([&] { return !x.viewable(); }));
    ASSERT_TRUE(wait_for([&] { return !process_exists(first); })) << agent->err();
  }
  EXPECT_FALSE(x.find("Orvane Agent", first));
  EXPECT_TRUE(running(*agent));
  EXPECT_EQ(window_process_of(agent->pid()), -1);
  EXPECT_EQ(count(agent->err(), "Page loaded"), 1u) << agent->err();

  // "Show Settings": a new window process, whose window is mapped only once its page has loaded.
  ASSERT_TRUE(watcher.click("Show Settings"));
  const pid_t second = shown_window(*agent, x);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(count(agent->err(), "Page loaded"), 2u) << agent->err();
  // A new page (nothing of the old one, but its stored record) that reads the agent's current state.
  WebDriver wd({}, inspector_);
  ASSERT_TRUE(wd.start_session("", {})) << wd.last_error;
  wait_for_page(wd);
  EXPECT_EQ(wd.execute("return typeof window.kept;"), "undefined");
  EXPECT_EQ(page_call(wd, "window.orvane.invoke('get_watch_folders')")["value"], json::array({"/kept"}));
  EXPECT_TRUE(wait_for([&] { return badge(wd) == "paused"; })) << page_text(wd);

  // Quit ends both.
  ASSERT_TRUE(watcher.click("Quit Orvane Agent"));
  EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
  EXPECT_TRUE(wait_for([&] { return !process_exists(second); }));
}

TEST_F(WindowLifecycle, AWindowProcessThatDiesIsLoggedOnceAndStartedAgainOnlyByShow) {
  StandInWatcher watcher;
  auto agent = start(60000, false);
  ASSERT_TRUE(wait_for([&] { return watcher.item_pid() == agent->pid(); })) << agent->err();
  XWindow x;
  const pid_t first = shown_window(*agent, x);
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  const std::string ended = "The window process ended (killed by signal SIGKILL)";
  ASSERT_TRUE(wait_for([&] { return agent->err().find(ended) != std::string::npos; })) << agent->err();
  // Not started again by itself: still no window process a while after the line.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(window_process_of(agent->pid()), -1);
  EXPECT_TRUE(running(*agent));
  EXPECT_EQ(count(agent->err(), "The window process ended"), 1u) << agent->err();
  // The next "Show Settings" brings a working window.
  ASSERT_TRUE(watcher.click("Show Settings"));
  const pid_t second = shown_window(*agent, x);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(count(agent->err(), "Page loaded"), 2u) << agent->err();
}

TEST_F(WindowLifecycle, TheWindowProcessIsKeptWhileACommandOfItsPageRuns) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  StandInWatcher watcher;
  std::optional<FakeOllama> ollama(std::in_place, kOllamaPort);
  ollama->set_hang(true);  // a pull that does not end until the server goes away
  auto agent = start(500, true);
  ASSERT_TRUE(wait_for([&] { return watcher.item_pid() == agent->pid(); })) << agent->err();
  XWindow x;
  const pid_t pid = shown_window(*agent, x);
  ASSERT_GT(pid, 0);
  WebDriver wd({}, inspector_);
  ASSERT_TRUE(wd.start_session("", {})) << wd.last_error;
  wait_for_page(wd);
  ollama->clear_requests();
  wd.execute("window.orvane.invoke('pull_ollama_model', {name: 'llama3.2'}).then(() => {}, () => {});");
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : ollama->requests())
      if (r.target == "/api/pull") return true;
    return false;
  }));
  x.send_close_request();
  ASSERT_TRUE(wait_for([&] { return !x.viewable(); }));
  // Many grace periods later the pull still runs, and the window process with it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(process_exists(pid)) << agent->err();
  // The pull ends (the server goes away): the grace period starts, then the process ends.
  ollama.reset();
  ASSERT_TRUE(wait_for([&] { return !process_exists(pid); })) << agent->err();
  EXPECT_TRUE(running(*agent));
}

// "Show Settings" of an ended window maps it only once its page has been drawn: the first frame on the
// screen is the whole first step of the wizard. Measured under Xvfb: the drawn step shows over 400 of
// the sampled colours; the document's first lines alone (the header band on a blank page), which a
// window mapped at the end of WebKit's load showed for 0.1 to 0.6 s, about 70; a blank window one.
TEST_F(WindowLifecycle, ShowSettingsMapsTheWindowWithItsPageDrawn) {
  StandInWatcher watcher;
  auto agent = start(500, false);
  ASSERT_TRUE(wait_for([&] { return watcher.item_pid() == agent->pid(); })) << agent->err();
  XWindow x;
  const pid_t first = shown_window(*agent, x);
  ASSERT_GT(first, 0);
  x.send_close_request();
  ASSERT_TRUE(wait_for([&] { return !process_exists(first); })) << agent->err();

  ASSERT_TRUE(watcher.click("Show Settings"));
  pid_t second = -1;
  ASSERT_TRUE(wait_for(
      [&] {
        second = window_process_of(agent->pid());
        return second > 0 && x.find("Orvane Agent", second) && x.viewable();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1)))
      << agent->err();
  // The first frame drawn into the mapped window (before it, X shows the unpainted window: one colour).
  int drawn = 0;
  ASSERT_TRUE(wait_for([&] { return (drawn = x.colours()) > 1; }, std::chrono::seconds(30),
                       std::chrono::milliseconds(1)));
  EXPECT_GT(drawn, 200);
}

// Opening the tray menu starts the window process ahead of "Show Settings": its page loads and draws
// unseen, and "Show Settings" maps that window.
TEST_F(WindowLifecycle, OpeningTheTrayMenuStartsTheWindowProcessThatShowSettingsMaps) {
  StandInWatcher watcher;
  auto agent = start(60000, false);
  ASSERT_TRUE(wait_for([&] { return watcher.item_pid() == agent->pid(); })) << agent->err();
  XWindow x;
  const pid_t first = shown_window(*agent, x);
  ASSERT_GT(first, 0);
  // No window process: the first one is gone.
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return agent->err().find("The window process ended") != std::string::npos; }))
      << agent->err();
  ASSERT_EQ(window_process_of(agent->pid()), -1);

  ASSERT_TRUE(watcher.open_menu());
  pid_t started = -1;
  ASSERT_TRUE(wait_for([&] { return (started = window_process_of(agent->pid())) > 0; })) << agent->err();
  EXPECT_NE(started, first);
  // Its page loads, and its window stays unmapped.
  ASSERT_TRUE(wait_for([&] { return count(agent->err(), "Page loaded") == 2; })) << agent->err();
  EXPECT_FALSE(x.find("Orvane Agent", started) && x.viewable());
  // "Show Settings" maps the window of that process.
  ASSERT_TRUE(watcher.click("Show Settings"));
  EXPECT_EQ(shown_window(*agent, x), started);
  EXPECT_EQ(window_process_of(agent->pid()), started);
}

TEST_F(DesktopAgent, WithoutADisplayTheAgentExitsWithTheReason) {
  AgentProcess agent(kAgent, {"--hidden"}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(agent.wait_exit(), 1);
  const std::string err = agent.err();
  EXPECT_EQ(err.rfind("error while running Orvane Agent: ", 0), 0u) << err;
  EXPECT_NE(err.find("--headless"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvane::testing

int main(int argc, char** argv) {
  // Before any thread starts: the namespace is the process's, and every program it starts shares it.
  orvane::testing::g_private_network =
      orvane::testing::enter_private_network(orvane::testing::g_private_network_why);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
