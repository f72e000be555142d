/*
 * Runs the fake server program as a child process and talks to it through two pipes. The child's
 * output carries the port line first and the request lines at the end; closing its input tells it
 * to finish. The constructor spawns it and reads the port, and finish() collects the requests and
 * reaps it, called by the destructor if the test has not done so. A positive pid_ means a child
 * still to be reaped.
 */
#include "fakes/foreign_ollama.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvane::testing {

ForeignOllama::ForeignOllama(std::uint32_t uid, std::uint32_t gid, unsigned short port) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would stop
  // it from ever seeing the end. The dup2 copies below do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::string program = ORVANE_FAKE_OLLAMA_AS;
  std::string a1 = std::to_string(uid), a2 = std::to_string(gid), a3 = std::to_string(port);
  char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copy of out[1] has to be closed by now, or read_line would block after the child
  // exits.
  to_child_ = in[1];
  from_child_ = out[0];
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    why_ = std::string("cannot start ") + program + ": " + std::strerror(rc);
    return;
  }
  // The first line is the port, written once the socket listens; the end of the output instead
  // means the program failed (its reason is on the test's standard error).
  const std::string line = read_line();
  if (line.empty()) {
    why_ = "fake_ollama_as did not start (see its error above)";
    return;
  }
  port_ = static_cast<unsigned short>(std::stoul(line));
}

ForeignOllama::~ForeignOllama() {
  if (pid_ > 0) finish();
  if (from_child_ >= 0) ::close(from_child_);
}

std::string ForeignOllama::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Reads byte by byte so that nothing after the newline is taken and lost between calls. An empty
// result means the output ended or the line was blank.
std::string ForeignOllama::read_line() {
  std::string line;
  char c;
  while (::read(from_child_, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::vector<std::string> ForeignOllama::finish() {
  std::vector<std::string> requests;
  if (to_child_ >= 0) {
    ::close(to_child_);  // the end of its input: it reports and exits
    to_child_ = -1;
  }
  if (pid_ <= 0) return requests;
  // Drain the output before waiting: a child blocked on a full pipe would never exit.
  for (std::string line = read_line(); !line.empty(); line = read_line())
    requests.push_back(line);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return requests;
}

bool ForeignOllama::can_start() {
  return ::geteuid() == 0;
}

}  // namespace orvane::testing
