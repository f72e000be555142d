#include "core/agent_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(AgentState, StartsOfflineDisconnectedWithoutOllamaOrToken) {
  AgentState s("https://example.test");
  EXPECT_EQ(s.status(), AgentStatus::offline);
  EXPECT_FALSE(s.ws_connected());
  EXPECT_FALSE(s.ollama_available());
  EXPECT_FALSE(s.device_token().has_value());
  EXPECT_EQ(s.server_url(), "https://example.test");
  EXPECT_TRUE(s.watch_folders().empty());
}

TEST(AgentState, WatchFoldersCompareAsPlainTextAndKeepOrder) {
  AgentState s("u");
  s.add_watch_folder("/a");
  s.add_watch_folder("/b");
  s.add_watch_folder("/a");   // exact duplicate: ignored
  s.add_watch_folder("/a/");  // trailing slash: a different entry
  s.add_watch_folder("/A");   // no case folding
  EXPECT_EQ(s.watch_folders(), (std::vector<std::string>{"/a", "/b", "/a/", "/A"}));
  s.remove_watch_folder("/missing");  // no-op
  s.remove_watch_folder("/b");
  EXPECT_EQ(s.watch_folders(), (std::vector<std::string>{"/a", "/a/", "/A"}));
}

TEST(AgentState, StatusTransitions) {
  AgentState s("u");
  // Pausing while offline, then resuming, reports online although the link is down.
  s.set_status(AgentStatus::paused);
  s.set_status(AgentStatus::online);
  EXPECT_EQ(s.status(), AgentStatus::online);
  EXPECT_FALSE(s.ws_connected());
  // Two toggles from offline: paused, then online.
  s.set_status(AgentStatus::offline);
  EXPECT_EQ(s.toggle_pause(), AgentStatus::paused);
  EXPECT_EQ(s.toggle_pause(), AgentStatus::online);
  EXPECT_EQ(s.status(), AgentStatus::online);
}

TEST(AgentState, OllamaAvailableOnlyMovesToTrue) {
  AgentState s("u");
  s.set_ollama_available();
  s.set_ollama_available();
  EXPECT_TRUE(s.ollama_available());
}

// Toggles from "offline" alternate paused/online, so after an even number of them (done from several
// threads at once) the status must be "online": a lost toggle would leave "paused".
TEST(AgentState, ConcurrentTogglesAreNeverLost) {
  AgentState s("u");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2501;  // odd per thread, even in total
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        (void)s.toggle_pause();
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(s.status(), AgentStatus::online);
}

// The first-token test-and-set: exactly one of many concurrent setters sees the token absent.
TEST(AgentState, ExactlyOneConcurrentTokenSetterSeesItAbsent) {
  for (int round = 0; round < 50; ++round) {
    AgentState s("u");
    std::atomic<int> firsts{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load())
          std::this_thread::yield();
        if (s.set_device_token_was_absent("token-" + std::to_string(t))) ++firsts;
      });
    }
    go = true;
    for (auto& th : threads)
      th.join();
    ASSERT_EQ(firsts.load(), 1);
    ASSERT_TRUE(s.device_token().has_value());
  }
}

}  // namespace
}  // namespace orvane
