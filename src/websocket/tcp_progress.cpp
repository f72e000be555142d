/*
 * Sets and reads kernel TCP state, and judges from the acknowledged-byte count whether a write is
 * stuck. WriteStallWatch touches neither socket nor clock: its caller passes in time and count.
 */
#include "websocket/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include <spdlog/fmt/fmt.h>

namespace orvane::websocket {

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel that knows a shorter tcp_info lowers len; without this check the zeroed field would
  // pass for a real count.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

bool set_tcp_liveness(int fd, const TcpLiveness& liveness) {
  const auto set = [fd](int level, int name, long long value) {
    const int v = static_cast<int>(value);
    return ::setsockopt(fd, level, name, &v, sizeof v) == 0;
  };
  bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1);
  // Calling set before `&& ok` keeps one refusal from skipping the later options.
  ok = set(IPPROTO_TCP, TCP_KEEPIDLE, liveness.keepalive_idle.count()) && ok;
  ok = set(IPPROTO_TCP, TCP_KEEPINTVL, liveness.keepalive_interval.count()) && ok;
  ok = set(IPPROTO_TCP, TCP_KEEPCNT, liveness.keepalive_count) && ok;
  ok = set(IPPROTO_TCP, TCP_USER_TIMEOUT, liveness.user_timeout.count()) && ok;
  return ok;
}

std::string write_stall_text(std::chrono::milliseconds limit) {
  return fmt::format("the server took no data for {}s", std::chrono::duration<double>(limit).count());
}

std::chrono::milliseconds WriteStallWatch::check_period(std::chrono::milliseconds limit) {
  return std::max(limit / 6, std::chrono::milliseconds(1));
}

void WriteStallWatch::write_started(Clock::time_point now) {
  write_started_ = now;
}

bool WriteStallWatch::stalled(Clock::time_point now, std::optional<std::uint64_t> acked) {
  // The count moved at some time since the last look: noted as now, which errs on the late side.
  if (acked && acked != acked_) {
    acked_ = acked;
    progress_seen_ = now;
    return false;
  }
  // With a 60 s limit, a write begun at 100 s whose count last moved at 130 s stalls at 190 s.
  return now - std::max(progress_seen_, write_started_) >= limit_;
}

void WriteStallWatch::idle() {
  // With no count kept, the next one reported counts as progress.
  acked_.reset();
  progress_seen_ = {};
}

}  // namespace orvane::websocket
