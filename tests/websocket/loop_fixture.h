// Shared by the connection-loop tests: the real loop on a private runtime against the loopback fakes
// of the cloud and of Ollama, with short timers, and helpers to read the frames the cloud received.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "support/recording.h"
#include "websocket/connect_loop.h"

namespace orvane::websocket {

inline constexpr const char* kToken = "tok-SECRET-123";

inline std::string type_of(const std::string& text) {
  return json::parse(text).value("type", "");
}
inline std::string task_id_of(const std::string& text) {
  return json::parse(text)["data"].value("task_id", "");
}

// Message types received, with task ids: "heartbeat", "task_start t1", ...
inline std::vector<std::string> summary(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    const std::string type = type_of(t);
    out.push_back(type.starts_with("task_") ? type + " " + task_id_of(t) : type);
  }
  return out;
}

// A task_assign message as the cloud sends it.
inline std::string assign(const std::string& id, const std::string& type, const json& payload = {{"x", 1}}) {
  return json{{"type", "task_assign"}, {"data", {{"task_id", id}, {"task_type", type}, {"payload", payload}}}}
      .dump();
}

// Runs `io` on a thread of its own until the end of the scope.
struct IoThread {
  net::io_context& io;
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    io.stop();
    thread.join();
  }
};

class ConnectLoopTest : public ::testing::Test {
 protected:
  ConnectLoopTest() {
    ollama_.set_models({{"m1:latest"}});
    options_.heartbeat_period = std::chrono::seconds(60);  // tests that look at heartbeats shorten it
    options_.reconnect_delay = std::chrono::milliseconds(100);
    options_.ollama = ollama::Client(ollama_.base_url());
    options_.hardware = [] { return json{{"cpu", "X"}, {"ram_gb", 16.0}}; };
    // "slow" tasks wait `slow_` and succeed, "big" ones give a 32 MiB result; everything else goes to
    // the real dispatcher.
    options_.run_task = [this](std::string type, json payload) -> awaitable<Result<json>> {
      if (type == "big")
        co_return json{{"text", std::string(32 * 1024 * 1024, 'x')}};  // past any socket buffer
      if (type == "slow") {
        net::steady_timer t(co_await net::this_coro::executor, slow_);
        co_await t.async_wait(net::use_awaitable);
        co_return json{{"done", true}};
      }
      tasks::TaskContext context;
      co_return co_await tasks::execute(std::move(type), std::move(payload), context);
    };
  }
  ~ConnectLoopTest() override {
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  void start(std::string server_url) {
    spawn_detached(io_.get_executor(), connect_loop(state_, sink_, std::move(server_url), kToken, options_),
                   "loop");
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  bool wait_texts(orvane::testing::FakeCloud& cloud, std::size_t n) {
    return cloud.wait_until([&] { return cloud.texts().size() >= n; });
  }
  bool wait_log(const std::string& line, std::size_t n = 1) {
    return logs_.wait_for([&] { return logs_.count(line) >= n; });
  }
  void expect_token_never_logged() {
    for (const auto& line : logs_.lines())
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }

  orvane::testing::LogCapture logs_;
  orvane::testing::FakeOllama ollama_;
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>(orvane::testing::kUnusedServerUrl);
  std::shared_ptr<orvane::testing::RecordingSink> sink_ = std::make_shared<orvane::testing::RecordingSink>();
  LoopOptions options_;
  std::chrono::milliseconds slow_{0};
  net::io_context io_;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::websocket
