// Debian's tinyproxy, a real HTTP proxy, started by a test on a loopback port with a configuration made
// for it. Names given in `hosts` resolve for the proxy alone: it runs in a mount namespace of its own
// in which /etc/hosts is replaced, so the process under test cannot resolve them, as a machine behind
// an office proxy cannot resolve the outside names its proxy reaches.
//
// Use it inside a private network (fakes/private_network.h), where the fixed port cannot be taken.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

struct TinyproxyOptions {
  unsigned short port = 3128;
  std::string user;  // Basic authentication when not empty
  std::string password;
  std::vector<unsigned short> connect_ports;  // the ports CONNECT may reach (tinyproxy allows only these)
  std::vector<std::pair<std::string, std::string>> hosts;  // name, address: resolvable by the proxy only
};

class Tinyproxy {
 public:
  // Started and accepting connections when it returns, unless ok() is false.
  explicit Tinyproxy(TinyproxyOptions options);
  ~Tinyproxy();  // stops it
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }  // what went wrong when !ok()

  // "http://127.0.0.1:PORT", with "userinfo@" after the scheme when given.
  std::string url(const std::string& userinfo = {}) const;
  std::string log() const;  // everything tinyproxy wrote

 private:
  TinyproxyOptions options_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string why_;
};

}  // namespace orvane::testing
