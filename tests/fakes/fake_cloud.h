// A loopback stand-in for the Orvane cloud's WebSocket endpoint, for tests and benchmarks.
//
// Listens on 127.0.0.1 (or the address of its options) at a free port, plain (ws) or TLS (wss) with a
// certificate made at run time, on an io_context and thread of its own. The WebSocket server side is written
// out by hand (HTTP upgrade and RFC 6455 framing), so the fake can break every rule on purpose: it records
// every handshake request and every frame the agent sends, and can send any frame, close, drop the TCP
// connection without a close frame or with a reset, refuse the handshake with an HTTP status, and send
// binary, ping, invalid or oversized frames.
//
// All members are thread-safe. Sending acts on the newest accepted connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::testing {

struct CloudHandshake {
  std::string method;
  std::string target;  // as sent, e.g. "/api/v1/local-agent/ws?token=T"
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  unsigned status_sent = 0;                                  // 101, or the refusal status

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct CloudFrame {
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  std::uint8_t opcode = 0;
  bool fin = true;
  bool masked = true;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

// Ways to break the opening of a connection.
enum class HandshakeFault {
  none,
  silent,            // accept TCP, then send nothing at all (no TLS, no HTTP answer) and wait
  status_line_only,  // answer the upgrade request with the status line only, then wait
};

// A host name that never resolves (the .invalid domain is reserved for that), which the fake's
// certificate covers besides localhost and 127.0.0.1: for links whose proxy resolves the name.
inline constexpr const char* kUnresolvableCloudName = "cloud.orvane.invalid";

struct FakeCloudOptions {
  bool tls = false;
  // Serve a certificate that is not in trust_file(): clients must refuse it.
  bool untrusted_certificate = false;
  // The address listened on. Only a test that makes a network of its own listens elsewhere than on
  // loopback (fakes/private_network.h).
  std::string listen_address = "127.0.0.1";
};

class FakeCloud {
 public:
  static constexpr std::uint8_t kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

  explicit FakeCloud(FakeCloudOptions options = {});  // listening when it returns
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  unsigned short port() const;
  // What the agent is configured with: "http://127.0.0.1:PORT", or "https://localhost:PORT" for TLS
  // (a name, so that the certificate's host check and SNI are exercised).
  std::string server_url() const;
  // The same with another host name in place of localhost / 127.0.0.1.
  std::string server_url_for(const std::string& host) const;

  // A PEM file holding the trusted test certificate; point SSL_CERT_FILE at it.
  static std::string trust_file();

  // Handshakes from now on are answered with this status (0: accept with 101).
  void set_handshake_status(unsigned status);
  // Connections accepted from now on are opened this way.
  void set_handshake_fault(HandshakeFault fault);
  // The newest connection is read no more: what the agent sends piles up in the socket buffers.
  void stop_reading();
  int tcp_accepts() const;  // TCP connections accepted, whatever became of them

  // Sending, on the newest connection. Frames are unmasked, single, with FIN set unless stated.
  void send_text(std::string payload);
  void send_binary(std::string payload);
  void send_ping(std::string payload = {});
  void send_frame(std::uint8_t opcode, std::string payload, bool fin = true);
  void send_close(std::uint16_t code = 1000);
  void send_raw(std::string bytes);
  // Closes the TCP connection at once: no close frame, no TLS close_notify.
  void drop();
  // Closes the TCP connection with a reset (RST) instead of the usual end of stream.
  void reset();

  // Called on the server's thread for every text frame received, after it is recorded.
  void set_on_text(std::function<void(int connection, const std::string& payload)> hook);

  std::vector<CloudHandshake> handshakes() const;
  std::vector<CloudFrame> frames() const;
  // Payloads of the text frames received, in order; connection 0 means all connections.
  std::vector<std::string> texts(int connection = 0) const;
  int connections() const;   // handshakes accepted with 101
  int disconnects() const;   // accepted connections that have ended
  int tls_failures() const;  // TLS handshakes that failed
  // The server names (SNI) that TLS clients asked for, in order; empty text when one sent none.
  std::vector<std::string> tls_server_names() const;
  void clear();  // forgets recorded frames (counts stay)

  // Waits until pred() holds, re-checking after every event; false when the deadline passes.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
