// What the kernel knows about an open TCP connection's progress, for the write watchdog of the
// cloud link. Kept apart from the Beast files: the kernel's TCP header clashes with the C library's.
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

}  // namespace orvane::websocket
