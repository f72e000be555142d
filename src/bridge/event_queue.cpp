/*
 * Bounds and batches the UI events: push() makes room by dropping from the front, and take_batch()
 * drains everything as one array.
 */
#include "bridge/event_queue.h"

namespace orvane::bridge {

bool EventQueue::push(std::string event_json) {
  bool dropped = false;
  // A capacity of 0 turns the count limit off.
  while (!events_.empty() &&
         ((capacity_ > 0 && events_.size() >= capacity_) || bytes_ + event_json.size() > max_bytes_)) {
    bytes_ -= events_.front().size();
    events_.pop_front();
    dropped = true;
  }
  bytes_ += event_json.size();
  events_.push_back(std::move(event_json));
  return dropped;
}

std::optional<std::string> EventQueue::take_batch() {
  if (events_.empty()) return std::nullopt;
  std::string batch;
  // Exact size: n events need n - 1 commas and two brackets.
  batch.reserve(bytes_ + events_.size() + 1);
  batch += '[';
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (i) batch += ',';
    batch += events_[i];
  }
  batch += ']';
  events_.clear();
  bytes_ = 0;
  return batch;
}

}  // namespace orvane::bridge
