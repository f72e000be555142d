// UI events waiting for the page: kept in order until the page asks for them, at most kMaxQueuedEvents,
// the oldest dropped first. Main thread only; no toolkit in it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace orvane::shell {

// Most events kept while the page is not listening yet; beyond it the oldest are dropped.
inline constexpr std::size_t kMaxQueuedEvents = 500;

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = kMaxQueuedEvents) : capacity_(capacity) {}

  // Adds one event (its JSON text); true when an older event had to be dropped for it.
  bool push(std::string event_json);
  // All waiting events as one JSON array, oldest first, and empties the queue; nothing when empty.
  std::optional<std::string> take_batch();
  std::size_t size() const { return events_.size(); }

 private:
  std::size_t capacity_;
  std::deque<std::string> events_;
};

}  // namespace orvane::shell
