/*
 * Buffers event texts in a deque and hands them over joined into one array.
 */
#include "shell/event_queue.h"

namespace orvane::shell {

bool EventQueue::push(std::string event_json) {
  bool dropped = false;
  // Holding a and b at capacity 2, pushing c drops a; capacity 0 means no limit.
  while (capacity_ > 0 && events_.size() >= capacity_) {
    events_.pop_front();
    dropped = true;
  }
  events_.push_back(std::move(event_json));
  return dropped;
}

std::optional<std::string> EventQueue::take_batch() {
  if (events_.empty()) return std::nullopt;
  std::string batch = "[";
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (i) batch += ',';
    // Joined unescaped, so each text must already be valid JSON.
    batch += events_[i];
  }
  batch += ']';
  events_.clear();
  return batch;
}

}  // namespace orvane::shell
