// The queue of UI events that wait for the page to ask for them.
#include <gtest/gtest.h>

#include "bridge/event_queue.h"
#include "core/json_util.h"

namespace orvane::bridge {
namespace {

TEST(EventQueue, EventQueueKeepsOrderAndDropsTheOldestBeyondItsBound) {
  EventQueue q(3);
  EXPECT_FALSE(q.take_batch().has_value());
  EXPECT_FALSE(q.push(R"(["agent-status",{"status":"online","ws_connected":true}])"));
  EXPECT_FALSE(q.push(R"(["task-assigned",{"task_id":"1","task_type":"chat"}])"));
  EXPECT_EQ(q.take_batch(),
            std::optional<std::string>(R"([["agent-status",{"status":"online","ws_connected":true}],)"
                                       R"(["task-assigned",{"task_id":"1","task_type":"chat"}]])"));
  EXPECT_EQ(q.size(), 0u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_FALSE(q.push("[\"e\"," + std::to_string(i) + "]"));
  EXPECT_TRUE(q.push(R"(["e",4])"));
  EXPECT_TRUE(q.push(R"(["e",5])"));
  EXPECT_EQ(q.take_batch(), std::optional<std::string>(R"([["e",3],["e",4],["e",5]])"));

  EventQueue product;
  for (std::size_t i = 0; i < kMaxQueuedEvents + 20; ++i)
    (void)product.push("[\"e\"," + std::to_string(i) + "]");
  EXPECT_EQ(product.size(), kMaxQueuedEvents);
  auto batch = json::parse(*product.take_batch());
  EXPECT_EQ(batch.front(), json::parse(R"(["e",20])"));
  EXPECT_EQ(batch.back()[1], kMaxQueuedEvents + 19);
}

TEST(EventQueue, EventQueueIsBoundedByTheSizeOfItsEventsToo) {
  auto event = [](char tag, std::size_t size) {  // JSON text of exactly `size` bytes
    std::string text = "[\"e\",\"" + std::string(size - 8, tag) + "\"]";
    return text;
  };
  // Room for 100 bytes: the oldest go until the new one fits; the newest stays even when it is larger
  // than the whole room on its own, and the next one replaces it.
  EventQueue q(10, 100);
  EXPECT_FALSE(q.push(event('a', 40)));
  EXPECT_FALSE(q.push(event('b', 40)));
  EXPECT_FALSE(q.push(event('c', 20)));
  EXPECT_EQ(q.bytes(), 100u);
  EXPECT_TRUE(q.push(event('d', 30)));
  EXPECT_EQ(q.take_batch(), "[" + event('b', 40) + "," + event('c', 20) + "," + event('d', 30) + "]");
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_FALSE(q.push(event('e', 10)));
  EXPECT_TRUE(q.push(event('f', 250)));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(q.push(event('g', 250)));
  EXPECT_EQ(q.take_batch(), "[" + event('g', 250) + "]");

  // The product's room, 4 MiB: large events (a server's configuration) replace each other instead of
  // piling up.
  EventQueue product;
  const std::string big = event('x', 3 * 1024 * 1024);
  for (int i = 0; i < 5; ++i)
    (void)product.push(big);
  EXPECT_EQ(product.size(), 1u);
  EXPECT_FALSE(product.push(R"(["agent-status",{"status":"online","ws_connected":true}])"));
  EXPECT_LE(product.bytes(), kMaxQueuedBytes);
  EXPECT_EQ(kMaxQueuedBytes, 4u * 1024 * 1024);
}

}  // namespace
}  // namespace orvane::bridge
