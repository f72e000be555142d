// Child processes through posix_spawn (no fork: other threads of the runtime keep running).
//
// Finding the program: a name with a slash is used as it is; otherwise each directory of the
// search path is tried in order the way execvp does it: a directory where the program does not
// exist is skipped, a permission failure is remembered and reported only when no later directory
// holds a startable program. Empty entries of the search path are skipped (they do not mean the
// working directory).
//
// Waiting: the child's pidfd and both output pipes are watched by the runtime; the reads
// themselves are plain non-blocking read() calls, so a cancelled wait never loses data. When the
// child has exited, whatever it wrote is already in the pipes: that is drained and reading stops,
// even if a grandchild (a background job of a shell) still holds the pipes open. The grandchild is
// left running; it is in the child's process group, which callers may end if they want to.
//
// Detached programs get their own session (so they are in none of our process groups and outlive
// the agent) and are reaped by a small waiter thread each, so no zombie stays behind while the
// agent lives.
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/os_error.h"

extern char** environ;

namespace orvane {

namespace {

Error os_failure(int err) {
  return make_error(os_error_text(err), err);
}

// Closes a file descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The children run_process waits for, each the leader of its own process group. A pid leaves the set
// before it is reaped, so a signal sent to a group in the set never reaches a reused pid.
struct RunningChildren {
  std::mutex mu;
  std::set<pid_t> groups;
  bool ending = false;
};
RunningChildren& running_children() {
  static RunningChildren* children = [] {
    // However the agent ends through exit (Quit, the end of main), its running children end too.
    std::atexit([] { end_running_children(SIGTERM); });
    return new RunningChildren;  // never destroyed: used up to the exit
  }();
  return *children;
}

void forget_child(pid_t pid) {
  auto& running = running_children();
  std::lock_guard lock(running.mu);
  running.groups.erase(pid);
}

std::string default_search_path() {
  if (const char* p = std::getenv("PATH")) return p;
  char buf[256];
  std::size_t n = confstr(_CS_PATH, buf, sizeof buf);
  if (n > 0 && n <= sizeof buf) return std::string(buf, n - 1);
  return "/bin:/usr/bin";
}

// Candidate file names for `program`, in search order.
std::vector<std::string> candidates(const std::string& program, const ProcessOptions& options) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  if (program.empty()) return out;
  const std::string path = options.search_path ? *options.search_path : default_search_path();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string dir = path.substr(start, end - start);
      if (dir.back() != '/') dir += '/';
      out.push_back(dir + program);
    }
    start = end + 1;
  }
  return out;
}

// The environment for the child: the inherited one, with entries of the same name as one of
// `extra` replaced by it. Empty when nothing is to be changed (the caller then passes environ).
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  if (extra.empty()) return out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      if (name_of(x) == name_of(entry)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& x : extra)
    out.push_back(x);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The child keeps standard input, output and error (and descriptor 3 when `keep_3`) and nothing
// else: descriptors the agent holds (the cloud connection, Ollama connections, files) are closed in
// it, whether or not they were opened close-on-exec.
void only_standard_streams(posix_spawn_file_actions_t& fa, bool keep_3 = false) {
  posix_spawn_file_actions_addclosefrom_np(&fa, keep_3 ? 4 : 3);
}

// Gives the child an empty signal mask and default handlers for the signals the agent may have
// ignored or blocked, so that e.g. SIGPIPE ends a child writing to a closed pipe as usual.
void reset_signals(posix_spawnattr_t& attr, short flags) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

// Starts `program` found through the search path. Yields the pid or the errno of the failure.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options, const posix_spawn_file_actions_t* fa,
                    const posix_spawnattr_t* attr) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_text);

  std::vector<std::string> env_text = merged_environment(options.env);
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (!options.env.empty()) {
    env_ptrs = pointers(env_text);
    envp = env_ptrs.data();
  }

  int failure = ENOENT;
  bool denied = false;
  for (const auto& file : candidates(program, options)) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        if (errno == EACCES)
          denied = true;
        else
          failure = errno;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      denied = true;
      continue;
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, file.c_str(), fa, attr, argv.data(), envp);
    if (rc == 0) return pid;
    if (rc == EACCES) {
      denied = true;
    } else if (rc != ENOENT && rc != ENOTDIR) {
      return os_failure(rc);  // e.g. not an executable format: execvp stops here too
    }
  }
  int err = denied ? EACCES : failure;
  return os_failure(err);
}

// Reads what is available now; true at end of file or on a read error.
bool read_available(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Reads exactly what sits in the pipe now (the exited child's remaining output), no more: a
// grandchild still writing cannot keep us here.
void drain(int fd, std::string& into) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) return;
  std::size_t left = static_cast<std::size_t>(pending);
  char buf[65536];
  while (left > 0) {
    ssize_t n = ::read(fd, buf, std::min(left, sizeof buf));
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

awaitable<void> pump(net::posix::stream_descriptor& d, std::string& into, bool& done) {
  for (;;) {
    if (read_available(d.native_handle(), into)) {
      done = true;
      co_return;
    }
    auto [ec] =
        co_await d.async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return;  // cancelled: the child has exited
  }
}

awaitable<void> wait_readable(net::posix::stream_descriptor& d) {
  auto [ec] =
      co_await d.async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
  (void)ec;
}

ProcessOutput decode_status(int status) {
  ProcessOutput out;
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.term_signal = WTERMSIG(status);
  }
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

awaitable<Result<ProcessOutput>> run_process_impl(std::string program, std::vector<std::string> args,
                                                  ProcessOptions options) {
  using namespace net::experimental::awaitable_operators;

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return os_failure(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return os_failure(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  // The descriptor for the child's 3 is copied above the standard ones first, so that placing those
  // cannot overwrite it.
  Fd given;
  if (options.descriptor_3 >= 0) {
    given.reset(::fcntl(options.descriptor_3, F_DUPFD_CLOEXEC, 4));
    if (given.get() < 0) co_return os_failure(errno);
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err_w.get(), 2);
  if (given.get() >= 0) posix_spawn_file_actions_adddup2(&fa.fa, given.get(), 3);
  only_standard_streams(fa.fa, given.get() >= 0);
  SpawnAttr attr;
  posix_spawnattr_setpgroup(&attr.attr, 0);
  reset_signals(attr.attr, POSIX_SPAWN_SETPGROUP);

  Result<pid_t> spawned = make_error("");
  {
    // Held across the spawn, so that a child is either refused or known when the agent ends.
    auto& running = running_children();
    std::lock_guard lock(running.mu);
    if (running.ending) co_return make_error("the agent is stopping", ECANCELED);
    spawned = spawn(program, args, options, &fa.fa, &attr.attr);
    if (spawned) running.groups.insert(*spawned);
  }
  if (!spawned) co_return spawned.error();
  const pid_t pid = *spawned;
  out_w.reset();
  err_w.reset();
  given.reset();

  // Only the read ends become non-blocking; the child's write ends stay as they are.
  for (int fd : {out_r.get(), err_r.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto ex = co_await net::this_coro::executor;
  net::posix::stream_descriptor out_d(ex, out_r.release());
  net::posix::stream_descriptor err_d(ex, err_r.release());
  std::string out_text, err_text;
  bool out_done = false, err_done = false;

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    net::posix::stream_descriptor pid_d(ex, pidfd);
    co_await ((pump(out_d, out_text, out_done) && pump(err_d, err_text, err_done)) || wait_readable(pid_d));
    if (!out_done || !err_done) {
      // The child exited while a pipe was still open (held by a grandchild, or not yet seen at
      // its end): take what the child left in it and stop.
      if (!out_done) drain(out_d.native_handle(), out_text);
      if (!err_done) drain(err_d.native_handle(), err_text);
    } else {
      co_await wait_readable(pid_d);
    }
  } else {
    // No pidfd (old kernel): read to the end, then reap on the blocking pool.
    co_await (pump(out_d, out_text, out_done) && pump(err_d, err_text, err_done));
  }
  int status = 0;
  if (pidfd >= 0) {
    forget_child(pid);  // it has exited; its pid stays reserved until it is reaped just below
    status = wait_for(pid);
  } else {
    // Named before the co_await: g++ 12 destroys a lambda written inside one twice.
    auto reap = [pid] { return wait_for(pid); };
    status = co_await run_blocking(std::move(reap));
    forget_child(pid);
  }

  ProcessOutput result = decode_status(status);
  result.out = std::move(out_text);
  result.err = std::move(err_text);
  co_return result;
}

}  // namespace

awaitable<Result<ProcessOutput>> run_process(std::string program, std::vector<std::string> args,
                                             ProcessOptions options) {
  try {
    // On a strand of its own: the pipe reads and the exit watch are joined with awaitable operators,
    // whose branches and cancellation must not run on two of the runtime's threads at once.
    auto on_strand =
        net::co_spawn(net::make_strand(co_await net::this_coro::executor),
                      run_process_impl(program, std::move(args), std::move(options)), net::use_awaitable);
    co_return co_await std::move(on_strand);
  } catch (const boost::system::system_error& e) {
    co_return make_error(e.code().message(), e.code().value());
  } catch (const std::exception& e) {
    co_return make_error(e.what());
  } catch (...) {
    co_return make_error("unknown failure while running " + program);
  }
}

void end_running_children(int signal) {
  auto& running = running_children();
  std::lock_guard lock(running.mu);
  running.ending = true;
  for (pid_t group : running.groups)
    ::kill(-group, signal);
}

Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  FileActions fa;
  only_standard_streams(fa.fa);
  SpawnAttr attr;
  reset_signals(attr.attr, POSIX_SPAWN_SETSID);
  Result<pid_t> spawned = spawn(program, args, options, &fa.fa, &attr.attr);
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;
  try {
    std::thread([pid] { wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs; it stays a zombie after it ends.
  }
  return static_cast<int>(pid);
}

}  // namespace orvane
