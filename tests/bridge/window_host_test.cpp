// The agent's side of the window's lifecycle against a stand-in window process: a hidden window's
// process ends after the grace period but not while a command of its page runs; a killed one is
// started again only by the next "Show".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/window_host.h"

namespace orvane::bridge {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// "hold" runs until released; everything else answers null at once.
class HeldCommands final : public CommandHandler {
 public:
  explicit HeldCommands(net::io_context& io) : gate_(io) {
    gate_.expires_at(net::steady_timer::time_point::max());
  }
  awaitable<CommandOutcome> call(std::string name, json) override {
    if (name == "hold") {
      ++held;
      co_await gate_.async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return ordered_json(nullptr);
  }
  void release() {
    net::post(gate_.get_executor(), [this] { gate_.cancel(); });
  }
  std::atomic<int> held{0};

 private:
  net::steady_timer gate_;
};

class WindowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-standin-XXXXXX";
    log_ = std::string(::mkdtemp(tmpl)) + "/log";
    ::setenv("STANDIN_LOG", log_.c_str(), 1);
    thread_ = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    host.reset();
    work_.reset();
    io.stop();
    thread_.join();
    std::filesystem::remove_all(std::filesystem::path(log_).parent_path());
  }
  std::shared_ptr<WindowHost> make(std::vector<std::string> args, std::chrono::milliseconds grace) {
    WindowOptions options;
    options.binary = STANDIN_WINDOW;
    options.args = std::move(args);
    options.grace = grace;
    host = WindowHost::create(io.get_executor(), options, commands, nullptr, [] {});
    return host;
  }
  // The messages the stand-ins got, "PID KIND" per line.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

  net::io_context io;
  std::shared_ptr<HeldCommands> commands = std::make_shared<HeldCommands>(io);
  std::shared_ptr<WindowHost> host;

 private:
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io.get_executor()};
  std::string log_;
  std::thread thread_;
};

TEST_F(WindowHostTest, AHiddenWindowEndsAfterTheGracePeriodButNotWhileItsCommandRuns) {
  make({"--close", "--invoke", "hold"}, 200ms);
  host->show();
  ASSERT_TRUE(wait_for([&] { return commands->held == 1; }));
  const pid_t pid = host->window_pid();
  ASSERT_TRUE(alive(pid));
  EXPECT_EQ(log(), (std::vector<std::string>{std::to_string(pid) + " hello", std::to_string(pid) + " tray",
                                             std::to_string(pid) + " show"}));
  // Many grace periods later the command still runs, and the process is kept for it.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(host->window_pid(), pid);
  // Once it answers, the grace period starts and the process ends.
  commands->release();
  ASSERT_TRUE(wait_for([&] { return host->window_pid() == -1; }));
  ASSERT_TRUE(wait_for([&] { return !alive(pid); }));
}

TEST_F(WindowHostTest, AKilledWindowIsStartedAgainOnlyByTheNextShow) {
  make({}, 200ms);
  host->show();
  ASSERT_TRUE(wait_for([&] { return log().size() == 3; }));
  const pid_t first = host->window_pid();
  ASSERT_TRUE(alive(first));
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return host->window_pid() == -1; }));
  // Nothing starts a new one by itself.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(host->window_pid(), -1);
  EXPECT_EQ(log().size(), 3u);
  host->show();
  ASSERT_TRUE(wait_for([&] { return log().size() == 6; }));
  const pid_t second = host->window_pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(second));
  // A shown window is not ended, however long it stays.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(host->window_pid(), second);
  // "Show" of a live window reaches it, no new process.
  host->show();
  ASSERT_TRUE(wait_for([&] { return log().size() == 7; }));
  EXPECT_EQ(log().back(), std::to_string(second) + " show");
  EXPECT_EQ(host->window_pid(), second);
}

// Started while the tray menu is open, before "Show Settings" is chosen: hidden until shown, and
// ended after the grace period like a hidden window when it is not.
TEST_F(WindowHostTest, APrestartedWindowIsShownByShowAndEndsAfterTheGracePeriodWhenNot) {
  make({}, 200ms);
  host->prestart();
  ASSERT_TRUE(wait_for([&] { return log().size() == 2; }));
  const pid_t unused = host->window_pid();
  EXPECT_EQ(log(),
            (std::vector<std::string>{std::to_string(unused) + " hello", std::to_string(unused) + " tray"}));
  ASSERT_TRUE(wait_for([&] { return host->window_pid() == -1; }));
  ASSERT_TRUE(wait_for([&] { return !alive(unused); }));
}

TEST_F(WindowHostTest, ShowAfterPrestartUsesTheStartedWindow) {
  make({}, 60s);
  host->prestart();
  host->prestart();  // the menu opened twice: still one process
  ASSERT_TRUE(wait_for([&] { return log().size() == 2; }));
  const pid_t pid = host->window_pid();
  host->show();
  ASSERT_TRUE(wait_for([&] { return log().size() == 3; }));
  EXPECT_EQ(log().back(), std::to_string(pid) + " show");
  EXPECT_EQ(host->window_pid(), pid);
}

}  // namespace
}  // namespace orvane::bridge
