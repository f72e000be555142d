// What the kernel knows about an open TCP connection's progress, and the judgement of the cloud
// link's write watchdog built on it. Kept apart from the Beast files: the kernel's TCP header clashes
// with the C library's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::websocket {

// How the kernel finds out that a connection is dead when the network silently drops every packet (a
// laptop that changed networks, a NAT that forgot the flow), which no write notices: our heartbeats
// land in the socket buffer. Keepalive probes follow a connection that has received nothing for
// `keepalive_idle`, every `keepalive_interval`; the connection ends with ETIMEDOUT once data or probes
// of ours have gone unacknowledged for `user_timeout` (TCP_USER_TIMEOUT, which also governs the
// keepalive probes; `keepalive_count` counts only where it is not set). With the product's values a
// dead link ends 60 to 90 seconds after it died: within 60 s of the next heartbeat, or, with nothing
// to send (paused), 60 s after the last packet received.
struct TcpLiveness {
  std::chrono::seconds keepalive_idle{40};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_count = 3;
  std::chrono::milliseconds user_timeout{60'000};
};
inline constexpr TcpLiveness kLinkLiveness{};

// Sets keepalive and the user timeout on the TCP socket `fd`; false when the kernel refuses any.
bool set_tcp_liveness(int fd, const TcpLiveness& liveness);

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
