// An open WebSocket connection to the cloud, as the connection loop sees it. The two transports
// (ws over TCP, wss over TLS) live in files of their own so that each Beast stream type is compiled
// once; everything else talks to this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/async.h"
#include "core/result.h"
#include "websocket/handler.h"
#include "websocket/protocol.h"
#include "websocket/proxy.h"
#include "websocket/tcp_progress.h"

namespace orvane::websocket {

// Largest message accepted from the cloud. A bigger one is a read error that ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// How long a write may go without any of its bytes being taken by the server before the connection
// is given up. A slow server that keeps taking data is waited for; one that stops reading is not.
inline constexpr std::chrono::milliseconds kWriteStallLimit{60'000};

// Set to "1", it lets a ws:// link go to a host that is not this computer.
inline constexpr const char* kInsecureLinkVariable = "ORVANE_ALLOW_INSECURE_LINK";

// Whether `address` is this computer's loopback: 127.0.0.0/8 or ::1 (also as an IPv4-mapped address).
bool loopback_address(const boost::asio::ip::address& address);

struct ConnectionLimits {
  std::size_t max_message = kMaxMessageBytes;
  std::chrono::milliseconds write_stall = kWriteStallLimit;
  TcpLiveness liveness = kLinkLiveness;  // set on the socket that carries the link (the proxy's, behind one)
};

// What one read gave.
struct Frame {
  enum class Kind {
    text,    // a text message; payload holds it
    binary,  // a binary message: not a protocol message
    closed,  // a close frame from the server, or the end of the stream
    error,   // any other read failure; error holds its display text
  };
  Kind kind = Kind::error;
  std::string payload;
  std::string error;
};

class Connection : public MessageWriter {
 public:
  // One read at a time; pings are answered inside it.
  virtual awaitable<Frame> read() = 0;
  // Closes the socket at once: no close frame. Pending operations complete with an error.
  virtual void drop() = 0;
  // Why the connection gave itself up (a write that made no progress), empty otherwise. A read that
  // fails afterwards carries this text as its error.
  virtual std::string failure() const = 0;
};

// TCP connect to each resolved address in turn (or, with a proxy, to the proxy and through its
// CONNECT tunnel) with the limits' keepalive and user timeout set on it, then (for wss) TLS verified against
// the system trust store and the endpoint's host name, then the opening handshake. Runs on the caller's
// executor, which must be a strand (or a single thread) for the life of the connection. No time limit of
// their own: the caller bounds the whole opening and cancels it (terminal cancellation reaches every step).
//
// ws:// carries the device token and every message unencrypted: unless `any_host`, it connects only
// when every address the host resolves to is loopback (and never through a proxy), and otherwise
// fails, naming the host.
awaitable<Result<std::shared_ptr<Connection>>> open_plain(WsEndpoint endpoint, std::optional<Proxy> proxy,
                                                          ConnectionLimits limits, bool any_host = false);
awaitable<Result<std::shared_ptr<Connection>>> open_tls(WsEndpoint endpoint, std::optional<Proxy> proxy,
                                                        ConnectionLimits limits);

// The opening of either transport, as the endpoint's scheme says: the one way to open a connection,
// for the connection loop and for the diagnostics alike.
awaitable<Result<std::shared_ptr<Connection>>> open_connection(WsEndpoint endpoint,
                                                               std::optional<Proxy> proxy,
                                                               ConnectionLimits limits,
                                                               bool any_plain_host = false);

}  // namespace orvane::websocket
