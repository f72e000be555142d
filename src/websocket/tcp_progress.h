// What the kernel knows about an open TCP connection's progress, and the judgement of the cloud
// link's write watchdog built on it. Kept apart from the Beast files: the kernel's TCP header clashes
// with the C library's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::websocket {

// Bytes of ours that the peer has acknowledged so far on the TCP socket `fd`; nothing when the
// kernel cannot say (not a TCP socket, closed).
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

// The error text of a connection given up because a write made no progress for `limit`.
std::string write_stall_text(std::chrono::milliseconds limit);

// Whether a write has stalled: the server has taken none of our bytes for a whole limit. The
// connection looks at its socket every check_period(limit) while a write is under way and asks
// stalled(). A stall is found at most one limit and one period after the server took its last byte
// or the write began, whichever came later (70 s for the 60 s limit), and never before a whole limit
// has passed without progress.
class WriteStallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteStallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

  // How often a write is looked at: a sixth of the limit.
  static std::chrono::milliseconds check_period(std::chrono::milliseconds limit);

  // A write begins: a new write counts as progress.
  void write_started(Clock::time_point now);
  // A look during a write, with what the socket reports acknowledged (nothing when it cannot say:
  // then only new writes count as progress). True when no progress was seen for the whole limit.
  bool stalled(Clock::time_point now, std::optional<std::uint64_t> acked);
  // Nothing is being written: what was seen is forgotten.
  void idle();

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point write_started_{};
  Clock::time_point progress_seen_{};  // when the acknowledged count was last seen to move
  std::optional<std::uint64_t> acked_;
};

}  // namespace orvane::websocket
