/*
 * Drives the start-up probe for Ollama against a loopback fake and checks two results together:
 * the availability flag left in the shared state and the log lines written. `probe` runs the
 * coroutine to its end on its own io_context while a capturing sink is attached, then returns what
 * the sink holds. The whole vector of lines is compared, so a missing, extra or repeated line
 * fails a case just as a wrong text does.
 */
#include "main/runtime.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>

#include "core/logging.h"
#include "fakes/fake_ollama.h"

namespace orvane {
namespace {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // base_sink calls sink_it_ with mutex_ already held, so readers take the same lock. sink_it_
    // must not lock it again: std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Both fields are views without a promised terminating zero, so they are copied by length.
    lines_.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                        std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Runs the probe against `base_url` and returns the log lines it wrote. The check's time limit is
// generous unless a case is about running out of it.
std::vector<std::string> probe(const std::shared_ptr<AgentState>& state, const std::string& base_url,
                               std::chrono::milliseconds check = std::chrono::seconds(60)) {
  auto sink = std::make_shared<LineSink>();
  log::add_sink(sink);
  log::init("info");
  net::io_context io;
  ollama::TimeLimits limits;
  limits.check = check;
  auto done = net::co_spawn(io, ollama_probe(state, ollama::Client(base_url, limits)), net::use_future);
  io.run();
  // The future is ready once run() has returned; get() rethrows an exception that left the probe.
  done.get();
  log::remove_sink(sink);
  log::init("");
  return sink->lines();
}

TEST(Runtime, OllamaProbeSetsAvailabilityAndLogsOnce) {
  testing::FakeOllama server;
  auto state = std::make_shared<AgentState>("https://example.test");
  EXPECT_EQ(probe(state, server.base_url()),
            (std::vector<std::string>{"orvane_agent: Ollama detected and available"}));
  EXPECT_TRUE(state->ollama_available());
}

TEST(Runtime, OllamaProbeFailureLeavesAvailabilityFalse) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeOllama&)> setup;
    std::chrono::milliseconds check;
  };
  const Case cases[] = {
      {"error status",
       [](testing::FakeOllama& s) {
         s.set_reply("/api/tags", {500, "{}"});
       },
       std::chrono::seconds(60)},
      {"hang past the limit", [](testing::FakeOllama& s) { s.set_hang(true); },
       std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    // A fresh server and state for each case keep one outcome from leaking into the next.
    testing::FakeOllama server;
    c.setup(server);
    auto state = std::make_shared<AgentState>("https://example.test");
    EXPECT_EQ(probe(state, server.base_url(), c.check),
              (std::vector<std::string>{"orvane_agent: Ollama not available"}))
        << c.name;
    EXPECT_FALSE(state->ollama_available()) << c.name;
  }
  auto state = std::make_shared<AgentState>("https://example.test");
  EXPECT_EQ(probe(state, "http://127.0.0.1:" + std::to_string(testing::FakeOllama::unused_port())),
            (std::vector<std::string>{"orvane_agent: Ollama not available"}));
  EXPECT_FALSE(state->ollama_available());
}

}  // namespace
}  // namespace orvane
