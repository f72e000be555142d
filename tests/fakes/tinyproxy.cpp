/*
 * Writes a configuration into a new temporary folder, starts tinyproxy on it as a child process
 * and polls the port until a connection succeeds. A failed start leaves `ok_` false with the
 * reason in `why_`. A positive `pid_` means a child that still has to be killed and reaped, which
 * the destructor does before it removes the folder.
 */
#include "fakes/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Tinyproxy::Tinyproxy(TinyproxyOptions options) : options_(std::move(options)) {
  // `mkdtemp` overwrites the X's in place, so it needs a writable string.
  std::string templ = (fs::temp_directory_path() / "orvane-tinyproxy-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    why_ = "cannot make a temporary folder";
    return;
  }
  dir_ = templ;
  {
    // The inner block closes the file, and so flushes it, before the child reads it.
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << options_.port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Connect\n"
         << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    for (unsigned short p : options_.connect_ports)
      conf << "ConnectPort " << p << "\n";
    if (!options_.user.empty()) conf << "BasicAuth " << options_.user << " " << options_.password << "\n";
  }
  std::vector<std::string> argv;
  if (options_.hosts.empty()) {
    argv = {"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()};
  } else {
    // The paths reach `sh` as `$0` and `$1`, so they need no escaping inside the script. The
    // `exec` there puts tinyproxy in the shell's place, so `pid_` names tinyproxy itself.
    std::ofstream hosts(dir_ / "hosts");
    hosts << "127.0.0.1 localhost\n";
    for (const auto& [name, address] : options_.hosts)
      hosts << address << " " << name << "\n";
    hosts.close();
    // A mount namespace of its own (inside a user namespace when not root), where its /etc/hosts is ours.
    argv = {"unshare",
            "--mount",
            "sh",
            "-c",
            "mount --bind \"$0\" /etc/hosts && exec tinyproxy -d -c \"$1\"",
            (dir_ / "hosts").string(),
            (dir_ / "tinyproxy.conf").string()};
    if (::geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1, since it copies that descriptor to send errors to the
  // same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // After a failed spawn the value of `pid_` is unspecified, and the destructor must not signal
    // it.
    pid_ = -1;
    why_ = "cannot start tinyproxy (is it installed?)";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepts(options_.port)) {
    int status = 0;
    // A match means the child has ended and is now reaped, so its id is dropped before the system
    // can reuse it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "tinyproxy ended at start: " + log();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      why_ = "tinyproxy did not accept connections within 30 s: " + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ok_ = true;
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string Tinyproxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") +
         "127.0.0.1:" + std::to_string(options_.port);
}

std::string Tinyproxy::log() const {
  std::ifstream in(dir_ / "log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvane::testing
