#include "websocket/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include <spdlog/fmt/fmt.h>

namespace orvane::websocket {

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

std::string write_stall_text(std::chrono::milliseconds limit) {
  return fmt::format("the server took no data for {}s", std::chrono::duration<double>(limit).count());
}

}  // namespace orvane::websocket
