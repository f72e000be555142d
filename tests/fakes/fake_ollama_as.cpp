// fake_ollama_as UID GID PORT: the loopback fake Ollama server (fake_ollama.h) run by another user,
// for tests of what the agent does when someone else listens where Ollama should. Started as root;
// drops to UID and GID before it opens its socket, so the listener and every connection it accepts
// belong to that user. Writes the port it listens on as one line, serves until its standard input
// ends, then writes "METHOD TARGET" for every request it received and exits.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "fakes/fake_ollama.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fake_ollama_as UID GID PORT\n");
    return 2;
  }
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  const auto port = static_cast<unsigned short>(std::strtoul(argv[3], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() != uid) {
    std::fprintf(stderr, "fake_ollama_as: cannot become uid %u gid %u: %s\n", static_cast<unsigned>(uid),
                 static_cast<unsigned>(gid), std::strerror(errno));
    return 1;
  }
  try {
    orvane::testing::FakeOllama fake(port);
    fake.set_models({{"llama3.2:latest"}});
    std::printf("%u\n", static_cast<unsigned>(fake.port()));
    std::fflush(stdout);
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    for (const auto& r : fake.requests())
      std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_ollama_as: %s\n", e.what());
    return 1;
  }
  return 0;
}
