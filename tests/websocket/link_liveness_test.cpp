// A link whose packets are silently dropped ends, and the usual reconnect follows once the network
// is back. The fake cloud lives in a network namespace of its own, reached over a veth pair from the
// test's private network, so that its traffic can be dropped without touching anything else: a
// zero-length queue on its end of the pair and a blackhole route to the agent make it send nothing
// at all, while the agent's packets still leave the agent and are lost, as on a dead network.
// Needs root (CI runs as root): a namespace, a veth pair, tc and ip routes.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_cloud.h"
#include "fakes/fake_proxy.h"
#include "fakes/private_network.h"
#include "websocket/loop_fixture.h"

namespace orvane::websocket {
namespace {

using namespace std::chrono_literals;
using orvane::testing::FakeCloud;
using orvane::testing::FakeCloudOptions;
using orvane::testing::FakeProxy;

bool g_private_network = false;
std::string g_why_not;

constexpr const char* kAgentAddress = "10.77.0.1";
constexpr const char* kCloudAddress = "10.77.0.2";

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr)
    out += buf.data();
  return {::pclose(p), out};
}

// A thread in a network namespace of its own. Jobs given to run() execute on it, so what they make
// (sockets, threads, child processes such as ip and tc) belongs to that namespace.
class NamespaceThread {
 public:
  NamespaceThread() {
    thread_ = std::thread([this] {
      const bool ok = ::unshare(CLONE_NEWNET) == 0;
      {
        std::lock_guard lock(mu_);
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        ok_ = ok;
      }
      cv_.notify_all();
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return job_ || done_; });
        if (!job_) return;
        auto job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        job();
        lock.lock();
        ++finished_;
        cv_.notify_all();
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tid_ != 0; });
  }
  ~NamespaceThread() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool ok() const { return ok_; }
  pid_t tid() const { return tid_; }
  void run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    const int target = finished_ + 1;
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  int finished_ = 0;
  bool done_ = false;
  bool ok_ = false;
  pid_t tid_ = 0;
  std::thread thread_;
};

class LinkLivenessTest : public ConnectLoopTest {
 protected:
  void SetUp() override {
    if (!g_private_network) GTEST_SKIP() << g_why_not;
    ASSERT_TRUE(cloud_side_.ok()) << "cannot make the cloud's network namespace";
    // The test's own network holds the agent's end; the cloud's namespace the other.
    must("ip link add va type veth peer name vc");
    must("ip link set vc netns " + std::to_string(cloud_side_.tid()));
    must(std::string("ip addr add ") + kAgentAddress + "/24 dev va");
    must("ip link set va up");
    cloud_side_.run([this] {
      must(std::string("ip addr add ") + kCloudAddress + "/24 dev vc");
      must("ip link set vc up");
      must("ip link set lo up");
      // Every address, so that the proxy beside it reaches it on loopback.
      cloud_.emplace(FakeCloudOptions{.listen_address = "0.0.0.0"});
      proxy_.emplace(kCloudAddress);
    });
    // Short enough for a test, with the product's logic.
    options_.liveness = {
        .keepalive_idle = 1s, .keepalive_interval = 1s, .keepalive_count = 2, .user_timeout = 3000ms};
    options_.open_timeout = 2s;
    options_.allow_insecure_link = true;  // plain ws:// to an address that is not loopback
  }
  void TearDown() override {
    proxy_.reset();
    cloud_.reset();
    shell("ip link del va");
  }

  static void must(const std::string& command) {
    auto [status, out] = shell(command);
    ASSERT_EQ(status, 0) << command << ": " << out;
  }

  // Every packet from the cloud's namespace is dropped: the agent hears nothing, as on a dead link.
  void drop_everything() {
    cloud_side_.run([] {
      must("tc qdisc replace dev vc root pfifo limit 0");
      must(std::string("ip route add blackhole ") + kAgentAddress + "/32");
    });
  }
  void lift_the_drop() {
    cloud_side_.run([] {
      must("tc qdisc del dev vc root");
      must(std::string("ip route del blackhole ") + kAgentAddress + "/32");
    });
  }

  // Connects, loses every packet, notices the dead link by itself, and is back once the drop ends.
  // The read that fails says why, unless a heartbeat fails first (which ends the link quietly).
  void dead_link_ends_and_reconnects(bool read_fails_first = true) {
    start(cloud_->server_url_for(kCloudAddress));
    ASSERT_TRUE(sink_->wait_for_status_events(1, 60s));
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->texts().size() >= 1; }));
    drop_everything();
    // The link ends by itself: no close, no reset reached the agent. The bound only ends a hang.
    ASSERT_TRUE(sink_->wait_for_status_events(2, 120s)) << ::testing::PrintToString(logs_.lines());
    EXPECT_EQ(sink_->status_events()[1], R"(agent-status {"status":"offline","ws_connected":false})");
    EXPECT_FALSE(state_->ws_connected());
    if (read_fails_first) {
      EXPECT_TRUE(logs_.any_contains("error orvane_agent::websocket WebSocket error: Connection timed out"))
          << ::testing::PrintToString(logs_.lines());
    }
    EXPECT_EQ(cloud_->connections(), 1);
    lift_the_drop();
    ASSERT_TRUE(sink_->wait_for_status_events(3, 120s)) << ::testing::PrintToString(logs_.lines());
    EXPECT_EQ(sink_->status_events()[2], R"(agent-status {"status":"online","ws_connected":true})");
    EXPECT_EQ(cloud_->connections(), 2);
    EXPECT_TRUE(cloud_->wait_until([&] { return cloud_->texts(2).size() >= 1; }));  // capabilities
  }

  NamespaceThread cloud_side_;
  std::optional<FakeCloud> cloud_;
  std::optional<FakeProxy> proxy_;
};

// Nothing to send: the keepalive probes find the link dead.
TEST_F(LinkLivenessTest, IdleLinkThatDropsEveryPacketEndsAndReconnects) {
  dead_link_ends_and_reconnects();
}

// Heartbeats land in the socket buffer and are never acknowledged: the user timeout ends the link.
TEST_F(LinkLivenessTest, LinkSendingHeartbeatsIntoTheVoidEndsAndReconnects) {
  options_.heartbeat_period = 300ms;
  dead_link_ends_and_reconnects(false);
}

// Through a proxy the socket to the proxy carries the link, and it is the one watched.
TEST_F(LinkLivenessTest, LinkThroughAProxyThatDropsEveryPacketEndsAndReconnects) {
  options_.proxy_environment = ProxyEnvironment{};
  options_.proxy_environment->http = EnvValue{"http_proxy", proxy_->url()};
  dead_link_ends_and_reconnects();
  EXPECT_GE(proxy_->tunnels(), 2);
}

}  // namespace
}  // namespace orvane::websocket

int main(int argc, char** argv) {
  // Before any thread starts: a network of the test's own, where the veth pair cannot meet anything.
  if (::geteuid() != 0) {
    orvane::websocket::g_why_not = "needs root: network namespaces, a veth pair, tc and routes";
  } else {
    orvane::websocket::g_private_network =
        orvane::testing::enter_private_network(orvane::websocket::g_why_not);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
