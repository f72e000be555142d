/*
 * Checks how a device token travels from the environment, the credential store or a
 * set_device_token call into the agent's state and on to the connection loop, which shows it to a
 * fake cloud in the request target. The fixture runs the link on a two-thread runtime, and run()
 * blocks the test until one coroutine has ended; after that the test compares the store, the
 * state, the recorded handshakes and the captured log. The loop connects on its own time, so
 * handshakes are looked at after wait_connected(). Two derived fixtures repeat the path with the
 * real Secret Service and with none reachable, each run when its environment variable is set.
 */
#include "websocket/cloud_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/memory_credential_store.h"
#include "support/recording.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::FakeCloud;
using orvane::testing::kUnusedServerUrl;
using orvane::testing::LogCapture;
using orvane::testing::RecordingSink;

const std::string kTokenPath = "/api/v1/local-agent/ws?token=";

// getenv gives null for an unset variable, and a std::string must not be built from null, so that
// is tested first.
bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == value;
}

// A runtime with the agent's state, a credential store and a cloud to connect to.
class CloudLinkTest : public ::testing::Test {
 protected:
  CloudLinkTest() : CloudLinkTest(std::make_shared<MemoryCredentialStore>()) {}
  explicit CloudLinkTest(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {
    // The state starts with an unused URL, so the fake's address has to be in place before any
    // token can start the loop.
    state_->set_server_url(cloud_.server_url());
    websocket::LoopOptions loop;
    // Short, so that the tests that drop the connection see the next attempt soon.
    loop.reconnect_delay = 100ms;
    loop.ollama = ollama::Client("http://127.0.0.1:9");
    loop.hardware = [] { return json::object(); };
    link_ = std::make_shared<CloudLink>(io_.get_executor(), state_, sink_, store_, loop);
    // Started last, when the link is complete. With two threads coroutines can truly overlap,
    // which the test of simultaneous first calls depends on.
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  // The loop never ends by itself, so releasing the guard is not enough: stop() makes run() return
  // with work still pending. The threads must be joined before the members go, because destroying
  // a joinable std::thread ends the program.
  ~CloudLinkTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  // Runs one coroutine to its end on the runtime.
  void run(awaitable<void> work) {
    // The completion handler drops the exception, so a coroutine that throws also counts as
    // finished; a failure shows up in the state or the log that the test checks next. Capturing
    // the promise by reference works because this function waits for it.
    std::promise<void> done;
    net::co_spawn(io_, std::move(work), [&](const std::exception_ptr&) { done.set_value(); });
    done.get_future().wait();
  }
  // Valid just for tests on the default constructor: the Secret Service fixtures put another kind
  // of store behind store_, and the cast is not checked.
  MemoryCredentialStore& memory() { return static_cast<MemoryCredentialStore&>(*store_); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& h : cloud_.handshakes())
      out.push_back(h.target);
    return out;
  }
  // Waits for a text as well as the connection, so the client is known to have got past the
  // handshake and to have sent something.
  bool wait_connected(int n = 1) {
    return cloud_.wait_until([&] { return cloud_.connections() >= n && cloud_.texts().size() >= 1; });
  }
  // Looks for a part of a line, so passing "TOKEN" covers all the tokens of a test at once, such
  // as first-TOKEN and second-TOKEN.
  void expect_never_logged(const std::string& token) {
    for (const auto& line : logs_.lines())
      EXPECT_EQ(line.find(token), std::string::npos) << line;
  }

  // Declared first and therefore destroyed last: it still captures while the cloud and the runtime
  // are taken down.
  LogCapture logs_{"info"};
  FakeCloud cloud_;
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>(kUnusedServerUrl);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  net::io_context io_;
  // Keeps run() from returning while no coroutine is pending, as before the first token arrives.
  net::executor_work_guard<net::io_context::executor_type> guard_{io_.get_executor()};
  std::shared_ptr<CloudLink> link_;
  std::vector<std::thread> threads_;
};

TEST_F(CloudLinkTest, EmptyStoreThenFirstSetDeviceTokenStartsTheLoopOnce) {
  run(credential_task(link_, std::nullopt));
  EXPECT_FALSE(state_->device_token());
  EXPECT_FALSE(link_->started());
  EXPECT_TRUE(logs_.lines().empty()) << "a missing token is silent";

  // The server URL of the moment decides where the loop connects.
  state_->set_server_url(cloud_.server_url());
  run(set_device_token(link_, "first-TOKEN"));
  EXPECT_EQ(memory().stored(), "first-TOKEN");
  EXPECT_EQ(state_->device_token(), "first-TOKEN");
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(targets(), std::vector<std::string>{kTokenPath + "first-TOKEN"});

  // A second call replaces the token everywhere but starts nothing: the loop keeps the first.
  run(set_device_token(link_, "second-TOKEN"));
  EXPECT_EQ(memory().stored(), "second-TOKEN");
  EXPECT_EQ(state_->device_token(), "second-TOKEN");
  // A drop forces a new handshake, which is where the token the loop holds becomes visible.
  cloud_.drop();
  ASSERT_TRUE(wait_connected(2));
  EXPECT_EQ(targets(), (std::vector<std::string>{kTokenPath + "first-TOKEN", kTokenPath + "first-TOKEN"}));
  // One line for the first connection and one for the reconnect; a second loop would have added
  // its own.
  EXPECT_EQ(logs_.count("info orvane_agent::websocket Connecting to Orvane cloud..."), 2u);
  expect_never_logged("TOKEN");
}

TEST_F(CloudLinkTest, StoredTokenIsLoadedAndConnectsAtStart) {
  memory().set("stored-TOKEN");
  run(credential_task(link_, std::nullopt));
  EXPECT_EQ(state_->device_token(), "stored-TOKEN");
  EXPECT_EQ(logs_.count("info orvane_agent Loaded device token from keychain"), 1u);
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(targets(), std::vector<std::string>{kTokenPath + "stored-TOKEN"});
  // The loop is running: a first set_device_token of this run starts no second one.
  run(set_device_token(link_, "later-TOKEN"));
  EXPECT_EQ(logs_.count("info orvane_agent::websocket Connecting to Orvane cloud..."), 1u);
  expect_never_logged("TOKEN");
}

TEST_F(CloudLinkTest, EnvironmentTokenReplacesTheStoredOneWithoutStoringIt) {
  memory().set("stored-TOKEN");
  run(credential_task(link_, "env-TOKEN"));
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(targets(), std::vector<std::string>{kTokenPath + "env-TOKEN"});
  EXPECT_EQ(memory().stored(), "stored-TOKEN");
  // Filling the store with set() is not counted as a write, so zero means that the agent itself
  // wrote nothing.
  EXPECT_EQ(memory().writes(), 0);
  expect_never_logged("TOKEN");
}

TEST_F(CloudLinkTest, RefusedWriteWarnsAndKeepsTheTokenInMemory) {
  memory().fail_writes("Cannot create an item in a locked collection");
  run(set_device_token(link_, "kept-TOKEN"));
  // The loop logs under orvane_agent::websocket, which is a separate log target, so the warning is
  // the single line expected here.
  EXPECT_EQ(logs_.lines_of("orvane_agent"),
            std::vector<std::string>{
                "warning Keychain store failed, using memory: Cannot create an item in a locked collection"});
  EXPECT_EQ(state_->device_token(), "kept-TOKEN");
  EXPECT_FALSE(memory().stored());
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(targets(), std::vector<std::string>{kTokenPath + "kept-TOKEN"});
  expect_never_logged("TOKEN");
}

// A store that cannot be read looks the same from outside as an empty one: no token, no loop and
// no log line.
TEST_F(CloudLinkTest, UnreadableStoreAtStartIsSilent) {
  memory().set("stored-TOKEN");
  memory().fail_reads(true);
  run(credential_task(link_, std::nullopt));
  EXPECT_FALSE(state_->device_token());
  EXPECT_FALSE(link_->started());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(CloudLinkTest, OverlappingFirstCallsStartOneLoop) {
  std::vector<std::promise<void>> done(8);
  for (std::size_t i = 0; i < done.size(); ++i) {
    // Each call gets its own promise, found by a copied index because the loop variable is gone
    // when the handler runs. The vector may be captured by reference since the test waits for all
    // eight below.
    net::co_spawn(io_, set_device_token(link_, "race-TOKEN-" + std::to_string(i)),
                  [&, i](const std::exception_ptr&) { done[i].set_value(); });
  }
  for (auto& d : done)
    d.get_future().wait();
  ASSERT_TRUE(wait_connected());
  // A second loop would have logged its first attempt as soon as it was spawned.
  EXPECT_EQ(logs_.count("info orvane_agent::websocket Connecting to Orvane cloud..."), 1u);
  EXPECT_EQ(cloud_.handshakes().size(), 1u);
  // Every call stores its token, including the seven that start no loop.
  EXPECT_EQ(memory().writes(), 8);
  // Which call finishes last is not fixed, so just the common beginning is compared.
  EXPECT_TRUE(state_->device_token()->starts_with("race-TOKEN-"));
  expect_never_logged("TOKEN");
}

// The real Secret Service: run inside scripts/with-keyring.sh, which sets ORVANE_SECRET_SERVICE=1.
class SecretServiceTest : public CloudLinkTest {
 protected:
  SecretServiceTest() : CloudLinkTest(make_secret_service_store()) {}
  void SetUp() override {
    // Without the variable the result depends on where the test runs: CI fails, so that a missing
    // keyring setup cannot pass as a quiet skip, and any other machine skips.
    if (env_is("ORVANE_SECRET_SERVICE", "1")) return;
    if (env_is("CI", "true")) FAIL() << "CI must run the Secret Service tests inside scripts/with-keyring.sh";
    GTEST_SKIP() << "no private Secret Service (run under scripts/with-keyring.sh)";
  }
};

TEST_F(SecretServiceTest, TokenRoundTripsExactlyAndIsReadAtStart) {
  auto store = make_secret_service_store();
  // Blanks at the ends, a tab, non-ASCII letters and an empty token must all come back byte for
  // byte, without trimming or re-encoding.
  const std::vector<std::string> tokens{"  spaced token\twith tab  ", "ünïcødé-✓", "", "plain-TOKEN"};
  for (const auto& token : tokens) {
    ASSERT_TRUE(store->write(token).ok()) << token;
    EXPECT_EQ(store->read(), token);
  }
  // Written by set_device_token, then found by the next start's credential task.
  run(set_device_token(link_, "keyring-TOKEN"));
  // No line from this target means no warning, so the write went through.
  EXPECT_TRUE(logs_.lines_of("orvane_agent").empty());
  EXPECT_EQ(store->read(), "keyring-TOKEN");
  ASSERT_TRUE(wait_connected());

  // A fresh state, link and store object stand for the next start of the agent; the token can
  // reach them through the Secret Service alone.
  auto next_state = std::make_shared<AgentState>(kUnusedServerUrl);
  auto next_link = std::make_shared<CloudLink>(
      io_.get_executor(), next_state, std::make_shared<RecordingSink>(), make_secret_service_store());
  run(credential_task(next_link, std::nullopt));
  EXPECT_EQ(next_state->device_token(), "keyring-TOKEN");
  EXPECT_EQ(logs_.count("info orvane_agent Loaded device token from keychain"), 1u);
  expect_never_logged("keyring-TOKEN");
}

// Run by its own CTest entry with DBUS_SESSION_BUS_ADDRESS pointing at nothing.
class NoSecretService : public CloudLinkTest {
 protected:
  NoSecretService() : CloudLinkTest(make_secret_service_store()) {}
  void SetUp() override {
    if (!env_is("ORVANE_NO_SECRET_SERVICE", "1")) GTEST_SKIP() << "run by cloud_link_tests_no_secret_service";
  }
};

TEST_F(NoSecretService, StoreFailsWithAWarningAndTheTokenStillWorks) {
  run(credential_task(link_, std::nullopt));
  // Reading from an unreachable service is silent; the write below is what warns.
  EXPECT_TRUE(logs_.lines().empty());
  run(set_device_token(link_, "unreachable-TOKEN"));
  const auto lines = logs_.lines_of("orvane_agent");
  ASSERT_EQ(lines.size(), 1u);
  const std::string warning = "warning Keychain store failed, using memory: ";
  // The reason after the prefix comes from the system's D-Bus side and may vary, so it just has to
  // be there.
  EXPECT_TRUE(lines[0].starts_with(warning) && lines[0].size() > warning.size()) << lines[0];
  EXPECT_EQ(state_->device_token(), "unreachable-TOKEN");
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(targets(), std::vector<std::string>{kTokenPath + "unreachable-TOKEN"});
  expect_never_logged("TOKEN");
}

}  // namespace
}  // namespace orvane
