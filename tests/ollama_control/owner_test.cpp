// Another user of the machine listening where Ollama should be: a fake Ollama server run as nobody
// (or as a user with no name) is never taken for Ollama. Detection says it is not running, a chat task
// fails with a text that names the owner, start_ollama starts nothing and says who holds the port,
// and the server never receives a request. The same program run as the test's own user is used as
// usual, which shows the refusal comes from the owner alone. The cases on the agent's fixed port run
// in a private network of the test's own. Starting a program as another user needs root: without it
// the cases skip (CI runs as root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/foreign_ollama.h"
#include "fakes/private_network.h"
#include "ollama/control.h"
#include "support/run_to_end.h"
#include "support/temp_dir.h"
#include "tasks/dispatcher.h"

namespace orvane::ollama {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ForeignOllama;
using orvane::testing::run_to_end;
using ::testing::HasSubstr;

bool g_private_network = false;
std::string g_private_network_why;

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kNameless = 4242;  // a uid with no entry in the user database
constexpr unsigned short kOllamaPort = 11434;

json chat_payload() {
  return json::parse(
      R"({"model":"llama3.2","messages":[{"role":"user","content":"the confidential text"}]})");
}

std::string foreign_text(const std::string& where, const std::string& who) {
  return "the server at " + where + " belongs to " + who +
         ", not to the agent's user, root or the system user \"ollama\": not using it as Ollama";
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ForeignOllama::can_start()) GTEST_SKIP() << "needs root, to run the stand-in server as another user";
    fs::create_directories(dir_ / "bin");
    // A stand-in ollama whose server only leaves a mark: start_ollama must never start it here.
    const fs::path p = dir_ / "bin" / "ollama";
    std::ofstream(p) << "#!/bin/sh\nif [ \"$1\" = serve ]; then echo serve > '" << (dir_ / "started").string()
                     << "'; else echo 'ollama version is 0.9.9'; fi\n";
    ::chmod(p.c_str(), 0755);
  }
  ControlOptions stand_ins(Client client) const {
    ControlOptions o;
    o.client = std::move(client);
    o.binary_locations = {(dir_ / "none" / "ollama").string()};
    o.search_path = (dir_ / "bin").string();
    o.start_poll_period = std::chrono::milliseconds(5);
    return o;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const orvane::testing::TempDir tmp_{"orvane-owner"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(OwnerTest, AServerOfAnotherUserIsNeverUsed) {
  ForeignOllama nobody(kNobody, kNobody);
  ASSERT_TRUE(nobody.ok()) << nobody.why();
  const std::string where = "127.0.0.1:" + std::to_string(nobody.port());
  const std::string refusal = foreign_text(where, "user \"nobody\" (uid 65534)");
  Client client(nobody.base_url());

  EXPECT_FALSE(run_to_end(detect_status(stand_ins(client))).running);
  auto available = run_to_end(client.check_available());
  ASSERT_TRUE(available.ok());
  EXPECT_FALSE(*available);

  tasks::TaskContext context;
  context.ollama = client;
  auto chat = run_to_end(tasks::execute("chat_inference", chat_payload(), context));
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error_text(), "error sending request to " + nobody.base_url() + "/api/chat: " + refusal);

  auto pulled = run_to_end(client.pull_model("llama3.2"));
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error_text(),
            "Pull failed: error sending request to " + nobody.base_url() + "/api/pull: " + refusal);
  auto listed = run_to_end(client.list_models());
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error_text(), HasSubstr(refusal));

  auto started = run_to_end(ensure_running(stand_ins(client)));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error_text(), refusal);
  EXPECT_FALSE(fs::exists(dir_ / "started"));

  EXPECT_EQ(nobody.finish(), std::vector<std::string>{}) << "the server of another user got a request";
}

TEST_F(OwnerTest, TheSameServerOfTheAgentsOwnUserIsUsed) {
  ForeignOllama own(::geteuid(), ::getegid());
  ASSERT_TRUE(own.ok()) << own.why();
  Client client(own.base_url());
  EXPECT_TRUE(run_to_end(detect_status(stand_ins(client))).running);
  tasks::TaskContext context;
  context.ollama = client;
  auto chat = run_to_end(tasks::execute("chat_inference", chat_payload(), context));
  EXPECT_TRUE(chat.ok()) << chat.error_text();
  auto started = run_to_end(ensure_running(stand_ins(client)));
  EXPECT_TRUE(started.ok()) << started.error_text();
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  EXPECT_EQ(own.finish(), (std::vector<std::string>{"GET /api/tags", "POST /api/chat", "GET /api/tags"}));
}

// The command-line faces at the agent's own port, as a user runs them; and the agent inside a user
// namespace that maps only root, as the user unit's PrivateUsers=yes does: the owner shows as the
// overflow uid and the text says it is hidden.
TEST_F(OwnerTest, TheAgentAtItsFixedPortAndInAUserNamespace) {
  if (!g_private_network) GTEST_SKIP() << g_private_network_why;
  ForeignOllama nameless(kNameless, kNameless, kOllamaPort);
  ASSERT_TRUE(nameless.ok()) << nameless.why();
  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  auto agent = [&](const std::string& prefix, const std::string& args) {
    const std::string cmd = prefix + "env PATH='" + (dir_ / "bin").string() + ":/usr/bin:/bin' '" +
                            ORVANE_AGENT_BINARY + "' " + args + " </dev/null >'" + (dir_ / "out").string() +
                            "' 2>'" + (dir_ / "err").string() + "'";
    const int raw = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = slurp(dir_ / "out");
    o.err = slurp(dir_ / "err");
    return o;
  };
  auto status = agent("", "ollama status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\"running\":false"));
  auto start = agent("", "ollama start");
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, foreign_text("localhost:11434", "uid 4242") + "\n");

  auto hidden = agent("unshare --user --map-root-user ", "ollama start");
  EXPECT_EQ(hidden.status, 1);
  EXPECT_EQ(hidden.err,
            "the server at localhost:11434 belongs to a user that the agent's user namespace hides (it shows "
            "as uid "
            "65534; the systemd user unit runs the agent with PrivateUsers=yes): not using it as Ollama. Run "
            "Ollama as the agent's own user\n");
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  EXPECT_EQ(nameless.finish(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::ollama

int main(int argc, char** argv) {
  // Before any thread starts.
  orvane::ollama::g_private_network =
      orvane::testing::enter_private_network(orvane::ollama::g_private_network_why);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
