// UI events waiting for the page: kept in order until the page asks for them, at most kMaxQueuedEvents
// and kMaxQueuedBytes of JSON text, the oldest dropped first. Main thread only; no toolkit in it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace orvane::bridge {

// Most events kept while the page is not listening yet; beyond it the oldest are dropped.
inline constexpr std::size_t kMaxQueuedEvents = 500;
// Most JSON text kept in all (a configuration update carries the server's payload as it came). The
// newest event is always kept, also when it is larger on its own.
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = kMaxQueuedEvents, std::size_t max_bytes = kMaxQueuedBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  // Adds one event (its JSON text); true when an older event had to be dropped for it.
  bool push(std::string event_json);
  // All waiting events as one JSON array, oldest first, and empties the queue; nothing when empty.
  std::optional<std::string> take_batch();
  std::size_t size() const { return events_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<std::string> events_;
};

}  // namespace orvane::bridge
