// A loopback stand-in for an HTTP proxy's CONNECT tunnels, for tests.
//
// Listens on 127.0.0.1 at a free port on an io_context and thread of its own, records every request
// (request line and headers) and then, by its mode: opens the tunnel (answers 200 and relays bytes to
// 127.0.0.1 at the requested port, whatever host was asked for, so a name that resolves nowhere
// still reaches a local server, as a proxy that resolves names the client cannot would), sends a
// fixed answer and closes, closes without answering, or keeps silent.
//
// All members are thread-safe; a mode applies to requests read from then on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::testing {

struct ProxyRequest {
  std::string request_line;  // e.g. "CONNECT cloud.example:443 HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

enum class ProxyMode {
  tunnel,  // "HTTP/1.1 200 Connection established", then relay
  answer,  // the fixed answer of set_answer, then close
  close,   // close without answering
  silent,  // keep the connection open and never answer
};

class FakeProxy {
 public:
  // Listening when it returns. Only a test that makes a network of its own listens elsewhere than on
  // loopback (fakes/private_network.h).
  explicit FakeProxy(const std::string& listen_address = "127.0.0.1");
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  unsigned short port() const;
  // "http://ADDRESS:PORT" (127.0.0.1 unless listening elsewhere), with "user:password@" after the scheme when
  // given.
  std::string url(const std::string& userinfo = {}) const;

  void set_mode(ProxyMode mode);
  // The raw answer of ProxyMode::answer, status line and headers with their line ends.
  void set_answer(std::string raw);

  std::vector<ProxyRequest> requests() const;
  int tunnels() const;  // tunnels opened to a local server

  // Waits until pred() holds, re-checking after every event; false when the deadline passes.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
