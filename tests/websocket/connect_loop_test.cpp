// The real connection loop against the loopback fakes of the cloud and of Ollama, with short timers.
#include "websocket/connect_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "support/recording.h"
#include "websocket/connection.h"
#include "websocket/loop_fixture.h"

namespace orvane::websocket {
namespace {

using namespace std::chrono_literals;
using orvane::testing::FakeCloud;
using orvane::testing::FakeCloudOptions;
using orvane::testing::FakeOllama;
using orvane::testing::kUnusedServerUrl;
using orvane::testing::LogCapture;
using orvane::testing::RecordingSink;

// The log target of the loop. lines_of(kLog) gives lines as level and message, without the target,
// while count() and wait_log() are given the full line with it.
constexpr const char* kLog = "orvane_agent::websocket";

// The client trusts the fake's certificate through SSL_CERT_FILE, set before any thread starts.
class TrustEnv : public ::testing::Environment {
  // The last argument replaces a value the caller's environment may already hold. Changing the
  // environment while other threads read it is not thread-safe, hence the early moment.
  void SetUp() override { ::setenv("SSL_CERT_FILE", FakeCloud::trust_file().c_str(), 1); }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object, and the variable exists just to make the call happen.
[[maybe_unused]] const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustEnv);

TEST_F(ConnectLoopTest, HandshakeRegistrationAndTaskMessagesOnTheWire) {
  FakeCloud cloud;
  start(cloud.server_url());
  // The first two texts are capabilities and the first heartbeat, which follows at once and does
  // not wait for a heartbeat period.
  ASSERT_TRUE(wait_texts(cloud, 2));

  const auto handshakes = cloud.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].method, "GET");
  EXPECT_EQ(handshakes[0].target, std::string("/api/v1/local-agent/ws?token=") + kToken);
  EXPECT_EQ(handshakes[0].version, "HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& [name, value] : handshakes[0].headers) {
    std::string lower;
    // Header names do not depend on case, and their order carries no meaning, so they are lowered
    // and sorted before the comparison. The cast is needed because tolower is undefined for a
    // negative char.
    for (char c : name)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  // The full list is compared, so a header added by the client, such as a user agent, would fail
  // here.
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(handshakes[0].header("Host"), "127.0.0.1:" + std::to_string(cloud.port()));
  EXPECT_EQ(handshakes[0].header("Sec-WebSocket-Version"), "13");

  // An unknown task type is still announced with task_start before its task_error, which makes two
  // replies on top of the two registration texts.
  cloud.send_text(assign("t1", "bogus"));
  ASSERT_TRUE(wait_texts(cloud, 4));
  const auto texts = cloud.texts();
  // Compared as text and not as parsed JSON: the order of the keys and the form 16.0 are part of
  // what is pinned. Capabilities carries agent_version, the heartbeat does not.
  EXPECT_EQ(
      texts[0],
      R"({"data":{"agent_version":"0.2.0","hardware":{"cpu":"X","ram_gb":16.0},"ollama_installed":true,)"
      R"("ollama_models":["m1:latest"]},"type":"capabilities"})");
  EXPECT_EQ(
      texts[1],
      R"({"data":{"hardware":{"cpu":"X","ram_gb":16.0},"ollama_installed":true,"ollama_models":["m1:latest"]},)"
      R"("type":"heartbeat"})");
  EXPECT_EQ(texts[2], R"({"data":{"task_id":"t1"},"type":"task_start"})");
  EXPECT_EQ(texts[3],
            R"({"data":{"error_message":"Unknown task type: bogus","task_id":"t1"},"type":"task_error"})");
  // WebSocket requires a client to mask its frames; fin set on each one means that no message was
  // split.
  for (const auto& f : cloud.frames()) {
    EXPECT_EQ(f.opcode, FakeCloud::kText);
    EXPECT_TRUE(f.masked && f.fin);
  }

  ASSERT_TRUE(sink_->wait_for_events(3));
  EXPECT_EQ(sink_->event_texts(),
            (std::vector<std::string>{R"(agent-status {"status":"online","ws_connected":true})",
                                      R"(task-assigned {"task_id":"t1","task_type":"bogus"})",
                                      R"(task-failed {"error":"Unknown task type: bogus","task_id":"t1"})"}));
  EXPECT_TRUE(state_->ws_connected());
  EXPECT_EQ(state_->status(), AgentStatus::online);
  const auto lines = logs_.lines_of(kLog);
  // A lower bound, because more lines may follow; the first three are fixed.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "info Connecting to Orvane cloud...");
  EXPECT_EQ(lines[1], "info WebSocket connected");
  EXPECT_EQ(lines[2], "info Task assigned: t1 (bogus)");
  expect_token_never_logged();
}

TEST_F(ConnectLoopTest, OllamaDownGivesEmptyStatusInMessages) {
  // Set before start(), which hands the options to the loop. Nothing listens on the port, so
  // asking Ollama fails.
  options_.ollama = ollama::Client("http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()));
  FakeCloud cloud;
  start(cloud.server_url());
  ASSERT_TRUE(wait_texts(cloud, 2));
  for (const auto& text : cloud.texts()) {
    const json data = json::parse(text)["data"];
    // Both messages still carry the two fields, as false and an empty array, not as null or
    // missing.
    EXPECT_EQ(data["ollama_installed"], false);
    EXPECT_EQ(data["ollama_models"], json::array());
  }
}

TEST_F(ConnectLoopTest, BadInputIsIgnoredWithoutReplyOrDisconnect) {
  FakeCloud cloud;
  start(cloud.server_url());
  ASSERT_TRUE(wait_texts(cloud, 2));
  // Valid JSON nested 100000 levels deep. Handling that recurses once per level could run out of
  // stack, and the connection has to outlive it.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  cloud.send_text("not json");
  cloud.send_text("{\"type\":\"task_assign\"");
  cloud.send_text("[1,2]");
  // Types are compared exactly: neither another case nor a trailing blank counts as task_assign.
  cloud.send_text(R"({"type":"TASK_ASSIGN","data":{"task_id":"caps"}})");
  cloud.send_text(R"({"type":"task_assign ","data":{"task_id":"blank"}})");
  // The payload would be a good task if it came as text; in a binary frame it is ignored.
  cloud.send_binary(assign("binary", "chat"));
  cloud.send_ping("hello");
  cloud.send_text(deep);
  cloud.send_text(R"({"type":"pong"})");
  // An id that is not a string is taken as empty, and the task then fails like one of an unknown
  // type. That is why the summary below holds "task_start " and "task_error " with nothing after
  // the blank.
  cloud.send_text(R"({"type":"task_assign","data":{"task_id":42,"task_type":7}})");
  // Marks the end: messages are handled in the order sent, so once this one is answered all those
  // before it have been dealt with. The six texts are two of registration and two for each of the
  // two tasks.
  cloud.send_text(assign("end", "bogus"));
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.texts().size() >= 6; }));
  EXPECT_EQ(summary(cloud.texts()),
            (std::vector<std::string>{"capabilities", "heartbeat", "task_start ", "task_error ",
                                      "task_start end", "task_error end"}));
  bool pong = false;
  // The payload has to come back unchanged, as WebSocket demands of a pong.
  for (const auto& f : cloud.frames())
    pong = pong || (f.opcode == FakeCloud::kPong && f.payload == "hello");
  EXPECT_TRUE(pong) << "pings are answered by the WebSocket layer";
  EXPECT_EQ(cloud.connections(), 1);
  EXPECT_EQ(cloud.disconnects(), 0);
  EXPECT_EQ(logs_.count("debug orvane_agent::websocket Unknown message type: TASK_ASSIGN"), 1u);
  EXPECT_EQ(logs_.count("debug orvane_agent::websocket Unknown message type: task_assign "), 1u);
  // count() compares whole lines, otherwise the two lines above would be counted here too. An
  // array has no type field and is reported with an empty type.
  EXPECT_EQ(logs_.count("debug orvane_agent::websocket Unknown message type: "), 1u);  // [1,2]
  EXPECT_EQ(state_->status(), AgentStatus::online);
}

// The summary with each run of heartbeats written once, as "heartbeat xN": how many ticks a run has
// depends on the machine's speed, where the runs are does not.
std::vector<std::string> heartbeat_runs(const std::vector<std::string>& texts) {
  // For example capabilities, heartbeat, heartbeat, task_start a becomes capabilities, heartbeat
  // x2, task_start a.
  std::vector<std::string> out;
  int run = 0;
  const auto end_run = [&] {
    // Without this check two neighbouring other entries would get a "heartbeat x0" between them.
    if (run > 0) out.push_back("heartbeat x" + std::to_string(run));
    run = 0;
  };
  for (const auto& s : summary(texts)) {
    if (s == "heartbeat") {
      ++run;
    } else {
      end_run();
      out.push_back(s);
    }
  }
  // A run at the very end has no entry after it to close it, so it is closed here.
  end_run();
  return out;
}

// Compares whole entries, so "task_result m1" is not found in "task_result m11".
bool has_text(const std::vector<std::string>& texts, const std::string& entry) {
  const auto s = summary(texts);
  return std::find(s.begin(), s.end(), entry) != s.end();
}

// "heartbeat x12" gives 12. Meant for heartbeat runs alone: in an entry without an x, find returns
// npos, adding 1 wraps to 0, and stoi throws on the word it then gets. The callers check the
// beginning of the entry first.
int run_length(const std::string& run) {
  return std::stoi(run.substr(run.find('x') + 1));
}

TEST_F(ConnectLoopTest, HeartbeatTicksDueDuringALongTaskComeAfterItBackToBack) {
  options_.heartbeat_period = 500ms;
  slow_ = 1750ms;  // 3.5 periods: at least three ticks fall due while it runs
  FakeCloud cloud;
  // The long task starts right after the first heartbeat, sent from the fake's own thread.
  cloud.set_on_text([&cloud](int, const std::string& text) {
    // The count of two limits this to the first heartbeat, directly after capabilities; later
    // heartbeats must not assign the task again.
    if (type_of(text) == "heartbeat" && cloud.texts().size() == 2) cloud.send_text(assign("long", "slow"));
  });
  start(cloud.server_url());
  ASSERT_TRUE(cloud.wait_until([&] { return has_text(cloud.texts(), "task_result long"); }));
  // Anything sent now queues behind the ticks that are already due.
  cloud.send_text(assign("probe", "bogus"));
  ASSERT_TRUE(cloud.wait_until([&] { return has_text(cloud.texts(), "task_error probe"); }));
  // A loaded machine may let more ticks fall due around the task, never inside it.
  const auto runs = heartbeat_runs(cloud.texts());
  // The seven are capabilities, heartbeats, start and result of the long task, the overdue
  // heartbeats, then start and error of the probe. More heartbeats may follow, hence the lower
  // bound.
  ASSERT_GE(runs.size(), 7u) << ::testing::PrintToString(runs);
  EXPECT_EQ(runs[0], "capabilities");
  EXPECT_TRUE(runs[1].starts_with("heartbeat x")) << runs[1];
  // Start and result stand next to each other, so no heartbeat was sent while the task ran.
  EXPECT_EQ(std::vector<std::string>(runs.begin() + 2, runs.begin() + 4),
            (std::vector<std::string>{"task_start long", "task_result long"}));
  ASSERT_TRUE(runs[4].starts_with("heartbeat x")) << runs[4];
  EXPECT_GE(run_length(runs[4]), 3);
  EXPECT_EQ(std::vector<std::string>(runs.begin() + 5, runs.begin() + 7),
            (std::vector<std::string>{"task_start probe", "task_error probe"}));
}

TEST_F(ConnectLoopTest, NoHeartbeatWhilePausedAndOnlineAgainAfterReconnect) {
  // The task lasts 3.5 periods, so ticks certainly fall due while the agent is paused.
  options_.heartbeat_period = 300ms;
  slow_ = 1050ms;
  FakeCloud cloud;
  start(cloud.server_url());
  ASSERT_TRUE(wait_texts(cloud, 2));
  state_->set_status(AgentStatus::paused);
  // A tick taken before the pause may still be sent: it comes before the long task's start. Ticks
  // that fall due during this task are all looked at while paused; the probe comes after them.
  cloud.send_text(assign("long", "slow"));
  ASSERT_TRUE(cloud.wait_until([&] { return has_text(cloud.texts(), "task_result long"); }));
  cloud.send_text(assign("probe", "bogus"));
  ASSERT_TRUE(cloud.wait_until([&] { return has_text(cloud.texts(), "task_error probe"); }));
  auto runs = heartbeat_runs(cloud.texts());
  // Exactly six: one more entry would be a heartbeat run after the long task or after the probe,
  // which the pause must prevent.
  ASSERT_EQ(runs.size(), 6u) << ::testing::PrintToString(runs);
  EXPECT_EQ(runs[0], "capabilities");
  EXPECT_TRUE(runs[1].starts_with("heartbeat x")) << runs[1];
  EXPECT_EQ(std::vector<std::string>(runs.begin() + 2, runs.end()),
            (std::vector<std::string>{"task_start long", "task_result long", "task_start probe",
                                      "task_error probe"}));
  // Tasks still run while paused (above); resuming brings the heartbeats back.
  const std::size_t paused_texts = cloud.texts().size();
  state_->set_status(AgentStatus::online);
  ASSERT_TRUE(wait_texts(cloud, paused_texts + 1));
  // The count taken while paused is also the index of the first text after it.
  EXPECT_EQ(type_of(cloud.texts()[paused_texts]), "heartbeat");

  // Paused again just before the connection ends, to show that a reconnect sets the status to
  // online whatever it was.
  state_->set_status(AgentStatus::paused);
  cloud.send_close();
  // The three are online, offline and online. The calls to set_status in this test change the
  // state without adding an event of their own.
  ASSERT_TRUE(sink_->wait_for_status_events(3));
  EXPECT_EQ(state_->status(), AgentStatus::online);
  EXPECT_EQ(sink_->status_events(),
            (std::vector<std::string>{R"(agent-status {"status":"online","ws_connected":true})",
                                      R"(agent-status {"status":"offline","ws_connected":false})",
                                      R"(agent-status {"status":"online","ws_connected":true})"}));
  // Nothing is re-sent on the new connection: it starts with capabilities.
  ASSERT_TRUE(cloud.wait_until([&] { return !cloud.texts(2).empty(); }));
  EXPECT_EQ(type_of(cloud.texts(2)[0]), "capabilities");
}

// Every way a connection can end or fail to start leads to the same retry.
TEST_F(ConnectLoopTest, EveryFailureIsLoggedAndRetried) {
  // One row per kind of failure. The last three fields default to the product's values, and the
  // rows on time limits shorten them to 300ms, which the log shows as 0.3s.
  struct Case {
    const char* name;
    bool accept;                                 // the first attempt connects
    std::function<void(FakeCloud&)> act;         // what the cloud does then
    std::function<std::string(FakeCloud&)> url;  // the configured server URL
    std::string expected_line;                   // exact, or a prefix when it ends with '*'
    bool tls = false;
    std::chrono::milliseconds open_timeout = kOpenTimeout;
    std::chrono::milliseconds write_stall = kWriteStallLimit;
  };
  using orvane::testing::HandshakeFault;
  // Makes the act of a row that breaks the opening handshake in the given way.
  const auto fault = [](HandshakeFault f) { return [f](FakeCloud& c) { c.set_handshake_fault(f); }; };
  const std::string open_late =
      "error WebSocket connection failed: opening the connection took longer than 0.3s";
  const auto fake_url = [](FakeCloud& c) { return c.server_url(); };
  const Case cases[] = {
      {"close frame", true, [](FakeCloud& c) { c.send_close(); }, fake_url,
       "info WebSocket closed by server"},
      {"dropped TCP", true, [](FakeCloud& c) { c.drop(); }, fake_url, "info WebSocket closed by server"},
      {"reset TCP", true, [](FakeCloud& c) { c.reset(); }, fake_url,
       "error WebSocket error: Connection reset by peer"},
      {"oversized frame", true, [](FakeCloud& c) { c.send_text(std::string(kMaxMessageBytes + 1, 'x')); },
       fake_url, "error WebSocket error: *"},
      {"text frame not UTF-8", true, [](FakeCloud& c) { c.send_text("\xff\xfe"); }, fake_url,
       "error WebSocket error: *utf8"},
      {"refused", false, nullptr,
       [](FakeCloud&) { return "http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()); },
       "error WebSocket connection failed: Connection refused"},
      {"HTTP 401", false, [](FakeCloud& c) { c.set_handshake_status(401); }, fake_url,
       "error WebSocket connection failed: *(HTTP 401)"},
      {"unsupported scheme", false, nullptr,
       [](FakeCloud& c) { return "ftp://127.0.0.1:" + std::to_string(c.port()); },
       "error WebSocket connection failed: URL scheme not supported: ftp"},
      {"token not a valid target", false, nullptr, [](FakeCloud& c) { return c.server_url() + "/has space"; },
       "error WebSocket connection failed: URL is not a valid request target"},
      // A server that never finishes the opening, or stops reading, ends the attempt or the connection.
      {"TCP accepted, no answer", false, fault(HandshakeFault::silent), fake_url, open_late, false, 300ms},
      {"status line only", false, fault(HandshakeFault::status_line_only), fake_url, open_late, false, 300ms},
      {"TCP accepted, no TLS answer", false, fault(HandshakeFault::silent), fake_url, open_late, true, 300ms},
      {"TLS, then the status line only", false, fault(HandshakeFault::status_line_only), fake_url, open_late,
       true, 300ms},
      {"server stops reading", true,
       [](FakeCloud& c) {
         // Reading stops before the task is sent, so the large answer fills the socket buffers and
         // the write stalls. A small answer would fit into the buffers and no stall would be
         // noticed.
         c.stop_reading();
         c.send_text(assign("big1", "big"));
       },
       fake_url, "error WebSocket error: the server took no data for 0.3s", false, kOpenTimeout, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture, cloud, sink and state per row: lines and events of an earlier row must not be
    // counted in this one.
    LogCapture logs;
    FakeCloud cloud(FakeCloudOptions{.tls = c.tls});
    auto sink = std::make_shared<RecordingSink>();
    auto state = std::make_shared<AgentState>(kUnusedServerUrl);
    // A row whose first attempt must fail sets up its fault before the loop is spawned; later, the
    // attempt might already have connected.
    if (!c.accept && c.act) c.act(cloud);
    net::io_context io;
    LoopOptions options = options_;
    options.open_timeout = c.open_timeout;
    options.write_stall = c.write_stall;
    spawn_detached(io.get_executor(), connect_loop(state, sink, c.url(cloud), kToken, options), "loop");
    // Declared last and so destroyed first, while the io_context and the objects the loop uses
    // still exist.
    IoThread runner{io};

    if (c.accept) {
      // Capabilities and the first heartbeat are in, so the fault hits an established connection
      // and not the opening.
      ASSERT_TRUE(cloud.wait_until([&] { return cloud.texts().size() >= 2; }));
      c.act(cloud);
      // Building and writing the 32 MiB answer takes seconds in the sanitizer builds, more on a busy
      // machine: the bound only ends a hang.
      ASSERT_TRUE(cloud.wait_until([&] { return cloud.connections() == 2; }, std::chrono::minutes(3)));
      ASSERT_TRUE(sink->wait_for_status_events(3));
      EXPECT_EQ(sink->status_events(),
                (std::vector<std::string>{R"(agent-status {"status":"online","ws_connected":true})",
                                          R"(agent-status {"status":"offline","ws_connected":false})",
                                          R"(agent-status {"status":"online","ws_connected":true})"}));
    }
    // Once the second attempt has been logged, the lines of the first are complete and can be cut
    // out.
    ASSERT_TRUE(logs.wait_for([&] {
      std::size_t connecting = 0;
      for (const auto& l : logs.lines_of(kLog))
        connecting += l == "info Connecting to Orvane cloud..." ? 1 : 0;
      return connecting >= 2;
    }));
    auto lines = logs.lines_of(kLog);
    // From the first attempt to the start of the second.
    const auto second = std::find(lines.begin() + 1, lines.end(), "info Connecting to Orvane cloud...");
    std::vector<std::string> first(lines.begin(), second);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first.front(), "info Connecting to Orvane cloud...");
    EXPECT_EQ(first.back(), "info Reconnecting in 0.1s...");
    // Counted from the end, because a connection that was established has logged more lines before
    // it failed.
    const std::string& failure = first[first.size() - 2];
    const std::string& want = c.expected_line;
    // The star stands for any text in between: "error WebSocket error: *utf8" asks for that
    // beginning and that end. With the star in last place the end is empty and fits any line.
    if (const auto star = want.find('*'); star != std::string::npos) {
      EXPECT_TRUE(failure.starts_with(want.substr(0, star)) && failure.ends_with(want.substr(star + 1)))
          << failure;
    } else {
      EXPECT_EQ(failure, want);
    }
    // An attempt that never connected leaves three lines, connecting, failure and reconnecting,
    // and is not visible to the user interface: no event, and the state stays offline.
    if (!c.accept) {
      EXPECT_EQ(first.size(), 3u);
      EXPECT_TRUE(sink->events().empty());
      EXPECT_FALSE(state->ws_connected());
      EXPECT_EQ(state->status(), AgentStatus::offline);
    }
    // Checks the lines of all targets, since an error text could quote the URL with the token in
    // it.
    for (const auto& line : logs.lines())
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

// A fault of any kind inside an established connection ends that connection like any other end:
// state offline, one agent-status event, and a new connection.
TEST_F(ConnectLoopTest, EveryWayOutOfAConnectionSetsOfflineAndReconnects) {
  struct Case {
    const char* name;
    int failing_call;  // of the hardware probe: 1 at registration, 2 at the first heartbeat
    // Rows that throw an int are there because a handler for std::exception does not catch it;
    // such a fault must end the connection and not the loop.
    std::function<void()> fail;
    std::string expected_error;  // the text of the one "WebSocket error: {}" line
  } cases[] = {
      {"registration, not a std::exception", 1, [] { throw 7; }, "unknown failure"},
      {"registration, std::exception", 1, [] { throw std::runtime_error("probe broke"); }, "probe broke"},
      {"heartbeat, not a std::exception", 2, [] { throw 7; }, "unknown failure"},
      {"heartbeat, std::exception", 2, [] { throw std::runtime_error("probe broke"); }, "probe broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeCloud cloud;
    auto sink = std::make_shared<RecordingSink>();
    auto state = std::make_shared<AgentState>(kUnusedServerUrl);
    LoopOptions options = options_;
    // Shared, since the options are copied on their way into the loop and an atomic cannot be. The
    // count runs on across connections, so the chosen call fails once and the second connection
    // stays up.
    auto calls = std::make_shared<std::atomic<int>>(0);
    options.hardware = [calls, c] {
      if (++*calls == c.failing_call) c.fail();
      return json{{"cpu", "X"}};
    };
    net::io_context io;
    spawn_detached(io.get_executor(), connect_loop(state, sink, cloud.server_url(), kToken, options), "loop");
    IoThread runner{io};

    ASSERT_TRUE(cloud.wait_until([&] { return cloud.connections() == 2; }));
    ASSERT_TRUE(sink->wait_for_status_events(3));
    EXPECT_EQ(sink->status_events(),
              (std::vector<std::string>{R"(agent-status {"status":"online","ws_connected":true})",
                                        R"(agent-status {"status":"offline","ws_connected":false})",
                                        R"(agent-status {"status":"online","ws_connected":true})"}));
    // Exactly one such line: the fault is reported once and does not come back on the new
    // connection.
    EXPECT_EQ(logs.count(std::string("error ") + kLog + " WebSocket error: " + c.expected_error), 1u)
        << ::testing::PrintToString(logs.lines_of(kLog));
  }
}

// ws:// carries the device token in the clear: it goes only to this computer, judged by the addresses
// the host resolves to, unless the switch allows more. 0.0.0.0 is not a loopback address, yet Linux
// connects it to this computer, so the fake on 127.0.0.1 shows both the refusal and the switch.
TEST_F(ConnectLoopTest, UnencryptedLinkGoesOnlyToThisComputerUnlessAllowed) {
  struct Case {
    const char* host;
    bool allow;
    bool connects;
  } cases[] = {
      {"127.0.0.1", false, true},
      {"localhost", false, true},
      {"0.0.0.0", false, false},
      {"0.0.0.0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.allow ? " allowed" : ""));
    LogCapture logs;
    FakeCloud cloud;
    auto sink = std::make_shared<RecordingSink>();
    auto state = std::make_shared<AgentState>(kUnusedServerUrl);
    LoopOptions options = options_;
    options.allow_insecure_link = c.allow;
    net::io_context io;
    // Built by hand so that the host under test is in the URL; the port is still the fake's.
    const std::string url = std::string("http://") + c.host + ":" + std::to_string(cloud.port());
    spawn_detached(io.get_executor(), connect_loop(state, sink, url, kToken, options), "loop");
    IoThread runner{io};
    if (c.connects) {
      ASSERT_TRUE(cloud.wait_until([&] { return !cloud.texts().empty(); }));
      EXPECT_EQ(type_of(cloud.texts()[0]), "capabilities");
      continue;
    }
    const std::string reconnecting = "info Reconnecting in 0.1s...";
    ASSERT_TRUE(logs.wait_for([&] {
      const auto lines = logs.lines_of(kLog);
      // Two such lines show that a refusal is retried like other failures and does not end the
      // loop.
      return std::count(lines.begin(), lines.end(), reconnecting) >= 2;
    }));
    const auto lines = logs.lines_of(kLog);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 3),
        (std::vector<std::string>{
            "info Connecting to Orvane cloud...",
            "error WebSocket connection failed: an unencrypted ws:// link may only go to this computer, and "
            "0.0.0.0 resolves to 0.0.0.0: use an https:// server URL (wss://), or set "
            "ORVANE_ALLOW_INSECURE_LINK=1",
            reconnecting}));
    // The refusal comes before anything is sent: the fake would have answered on this address, but
    // it saw no request and so no token.
    EXPECT_TRUE(cloud.handshakes().empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_FALSE(state->ws_connected());
  }
}

// Read from the environment when the options are made; only "1" lifts the rule.
TEST(InsecureLinkSwitch, OnlyTheValueOneAllowsIt) {
  // Null stands for an unset variable, which is not the same as one set to an empty text. The
  // value "1 " shows that blanks are not trimmed.
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"1", true},    {"0", false},
                                                {"", false},      {"yes", false}, {"1 ", false}};
  for (const auto& [value, allowed] : cases) {
    if (value == nullptr) {
      ::unsetenv(kInsecureLinkVariable);
    } else {
      ::setenv(kInsecureLinkVariable, value, 1);
    }
    // A new object in each round, because the variable is read when the options are constructed.
    EXPECT_EQ(LoopOptions{}.allow_insecure_link, allowed) << (value ? value : "unset");
  }
  ::unsetenv(kInsecureLinkVariable);
}

TEST_F(ConnectLoopTest, TlsIsVerifiedAgainstTheTrustStoreAndHostName) {
  FakeCloud trusted(FakeCloudOptions{.tls = true});
  start(trusted.server_url());
  ASSERT_TRUE(wait_texts(trusted, 2));
  EXPECT_EQ(type_of(trusted.texts()[0]), "capabilities");
  // The TLS fake is reached by name, as localhost, so there is a host name to check the
  // certificate against.
  EXPECT_EQ(trusted.handshakes()[0].header("Host"), "localhost:" + std::to_string(trusted.port()));
  EXPECT_EQ(trusted.handshakes()[0].target, std::string("/api/v1/local-agent/ws?token=") + kToken);
}

TEST_F(ConnectLoopTest, UntrustedCertificateFailsTheAttemptAndIsRetried) {
  FakeCloud untrusted(FakeCloudOptions{.tls = true, .untrusted_certificate = true});
  start(untrusted.server_url());
  // The second wait for a reconnect shows that a refused certificate does not end the loop.
  ASSERT_TRUE(wait_log("info orvane_agent::websocket Reconnecting in 0.1s...", 2));
  // The server notes its side of the failed handshake on its own thread, possibly a little later.
  EXPECT_TRUE(untrusted.wait_until([&] { return untrusted.tls_failures() >= 2; }, std::chrono::seconds(30)));
  // TLS failed before any HTTP was sent, so the request target with the token never left the
  // client.
  EXPECT_TRUE(untrusted.handshakes().empty());
  EXPECT_TRUE(logs_.any_contains(
      "error orvane_agent::websocket WebSocket connection failed: certificate verify failed"))
      << ::testing::PrintToString(logs_.lines_of(kLog));
  EXPECT_TRUE(sink_->events().empty());
}

// A burst of large messages during a long task waits in the socket buffers, not in the agent: the
// frames read and not yet handled never hold much more than the byte limit, and every message is
// still handled, in the order sent.
TEST_F(ConnectLoopTest, MessagesWaitingDuringALongTaskAreBoundedByBytes) {
  constexpr std::size_t kLimit = 1024 * 1024;
  constexpr std::size_t kPad = 256 * 1024;
  // 12 messages of 256 KiB are 3 MiB against a limit of 1 MiB.
  constexpr int kMessages = 12;  // three times the limit
  options_.queued_bytes = kLimit;
  // Shared with the loop, which outlives the test's body.
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t peak = 0;
    bool held = false;
    std::atomic<bool> released{false};
  };
  auto watch = std::make_shared<Watch>();
  // Keeps the highest byte count seen, and remembers that the reader was held once even if it goes
  // on later.
  options_.queue_probe = [watch](QueueState q) {
    std::lock_guard lock(watch->mu);
    watch->peak = std::max(watch->peak, q.bytes);
    watch->held = watch->held || q.reader_held;
    watch->cv.notify_all();
  };
  // Replaces the real tasks. "hold" stays busy until released is set; it waits on a timer and does
  // not block the thread, so the reader can go on taking in frames meanwhile.
  options_.run_task = [watch](std::string type, json payload) -> awaitable<Result<json>> {
    if (type == "hold") {
      net::steady_timer t(co_await net::this_coro::executor);
      while (!watch->released) {
        t.expires_after(10ms);
        co_await t.async_wait(net::use_awaitable);
      }
    }
    // Returns the size of the pad, which proves that the message arrived whole without sending it
    // back.
    co_return json{{"bytes", payload.value("pad", "").size()}};
  };
  FakeCloud cloud;
  start(cloud.server_url());
  ASSERT_TRUE(wait_texts(cloud, 1));
  cloud.send_text(assign("hold", "hold"));
  // The burst may start only when the long task is running; earlier messages could be handled at
  // once and never queue up.
  ASSERT_TRUE(cloud.wait_until([&] { return has_text(cloud.texts(), "task_start hold"); }));
  std::size_t largest = 0;
  for (int i = 0; i < kMessages; ++i) {
    std::string text =
        assign("m" + std::to_string(i), "echo", json{{"pad", std::string(kPad, 'a' + i % 26)}});
    // The length of the whole JSON text, a little more than the pad alone. The bound below needs
    // it.
    largest = std::max(largest, text.size());
    cloud.send_text(std::move(text));
  }
  {
    std::unique_lock lock(watch->mu);
    // Waiting releases the mutex, so the probe can still record. If the reader was held before
    // this point, the condition is already true and there is no wait.
    ASSERT_TRUE(watch->cv.wait_for(lock, 60s, [&] { return watch->held; }))
        << "the reader never waited; peak " << watch->peak;
  }
  // Set after the reader has been seen waiting; released sooner, the queue might never have filled
  // up.
  watch->released = true;
  ASSERT_TRUE(cloud.wait_until(
      [&] { return has_text(cloud.texts(), "task_result m" + std::to_string(kMessages - 1)); }, 60s));
  {
    std::lock_guard lock(watch->mu);
    // The limit may be passed by less than one frame: three frames are below 1 MiB, and a fourth,
    // with its JSON around the pad, goes slightly over.
    EXPECT_LT(watch->peak, kLimit + largest);
  }
  std::vector<std::string> expected{"task_start hold", "task_result hold"};
  for (int i = 0; i < kMessages; ++i) {
    expected.push_back("task_start m" + std::to_string(i));
    expected.push_back("task_result m" + std::to_string(i));
  }
  std::vector<std::string> got;
  for (const auto& t : summary(cloud.texts())) {
    // Capabilities and heartbeats are left out, since how many heartbeats come depends on time.
    if (t.starts_with("task_")) got.push_back(t);
  }
  EXPECT_EQ(got, expected);
  for (const auto& t : cloud.texts()) {
    // "hold" was sent without a pad, so its size is 0.
    if (type_of(t) == "task_result" && task_id_of(t) != "hold") {
      EXPECT_EQ(json::parse(t)["data"]["result"]["bytes"], kPad);
    }
  }
}

TEST_F(ConnectLoopTest, ProductReconnectDelayIsFiveSeconds) {
  // Replaces the fixture's short delay with the product's own, so this test really waits about
  // five seconds for the second attempt.
  options_.reconnect_delay = kReconnectDelay;
  start("http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()));
  ASSERT_TRUE(wait_log("info orvane_agent::websocket Reconnecting in 5s..."));
  ASSERT_TRUE(wait_log("info orvane_agent::websocket Connecting to Orvane cloud...", 2));
}

// The puller belongs to the runtime, not to a connection: a model named again on the next connection
// while its pull still runs is not pulled a second time, and a name from a registry that is not
// allowed never reaches Ollama.
TEST_F(ConnectLoopTest, ConfigUpdatesOfEveryConnectionShareOnePuller) {
  // With the gate closed the pull cannot finish, so it is still running when the second connection
  // brings the same name.
  ollama_.set_pull_gate_open(false);
  FakeCloud cloud;
  start(cloud.server_url());
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.connections() == 1; }));
  const std::string update = R"({"type":"config_update","data":{"local_inference_model":"llama3.2:1b",)"
                             R"("embedding_models":["10.0.0.5:5000/internal/probe:latest","llama3.2:1b"]}})";
  cloud.send_text(update);
  ASSERT_TRUE(ollama_.wait_for_pulls_in_flight(1));
  cloud.drop();
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.connections() == 2; }));
  cloud.send_text(update);
  ASSERT_TRUE(
      wait_log(std::string("debug ") + kLog + " Model 'llama3.2:1b' is already waiting to be pulled"));
  // Checked before the gate opens: a second pull would be in flight here as well.
  EXPECT_EQ(ollama_.pulls_in_flight(), 1u);
  ollama_.set_pull_gate_open(true);
  ASSERT_TRUE(wait_log(std::string("info ") + kLog + " Model 'llama3.2:1b' pulled successfully"));
  std::vector<std::string> pulled;
  // Looks at what Ollama was really asked for: one pull, neither a repeated one nor the name from
  // the refused registry.
  for (const auto& r : ollama_.requests()) {
    if (r.target == "/api/pull") pulled.push_back(json::parse(r.body)["model"]);
  }
  EXPECT_EQ(pulled, std::vector<std::string>{"llama3.2:1b"});
  // One warning for each of the two updates, so a refused name is judged again whenever it comes.
  EXPECT_EQ(logs_.count(
                std::string("warning ") + kLog +
                " Skipping model '10.0.0.5:5000/internal/probe:latest' from the config update: its registry "
                "10.0.0.5:5000 is not allowed (ORVANE_MODEL_REGISTRIES: registry.ollama.ai, hf.co)"),
            2u);
}

}  // namespace
}  // namespace orvane::websocket
