// The fake Ollama server run by another user of the machine (fake_ollama_as), started and ended by a
// test. Only root can start it (the program changes its user); tests skip without root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::testing {

class ForeignOllama {
 public:
  // Starts the server as `uid`/`gid` on 127.0.0.1 at `port` (a free one when 0) and waits until it
  // listens. ok() tells whether it came up; why() says why not.
  ForeignOllama(std::uint32_t uid, std::uint32_t gid, unsigned short port = 0);
  ~ForeignOllama();
  ForeignOllama(const ForeignOllama&) = delete;
  ForeignOllama& operator=(const ForeignOllama&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& why() const { return why_; }
  unsigned short port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Ends the server and returns "METHOD TARGET" of every request it received, in order.
  std::vector<std::string> finish();

  // True when the test runs as root, which starting the server needs.
  static bool can_start();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  unsigned short port_ = 0;
  std::string why_;
  std::string read_line();
};

}  // namespace orvane::testing
