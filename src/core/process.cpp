// Child processes, each started by one long-lived spawner thread with vfork and exec.
//
// Why a thread of its own: the parent-death signal (PR_SET_PDEATHSIG) fires when the *thread* that
// created the child ends, not the process. Started from a runtime or pool thread, a child would be
// killed whenever that thread happens to end; started from a thread that lives as long as the agent,
// it is killed exactly when the agent ends, however it ends. posix_spawn cannot set the signal, so
// the spawner starts children itself: vfork (only the spawner thread waits, the runtime's threads
// run on), then in the child only raw system calls until exec. Callers hand the spawner their request
// and wait the moment it takes to start the program.
//
// The child, before exec: every signal blocked, every caught signal (and SIGPIPE, SIGCHLD, SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2) back to its default action, its own process group or
// session, the parent-death signal with a check that the agent has not ended meanwhile, its standard
// streams (and descriptor 3) in place, every other descriptor closed, its working directory if one
// is given, an empty signal mask. A failure
// of any step, or of exec, reaches the spawner as the errno written into a close-on-exec pipe.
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
// left running; it is in the child's process group, which callers may end if they want to. A child
// ended at a bound (time limit, output cap) has its whole group ended, grandchildren included: the
// group is signalled while the child is not yet reaped, so its number cannot have been reused.
//
// Detached programs get their own session (so they are in none of our process groups and outlive
// the agent), no parent-death signal, and are reaped by a small waiter thread each, so no zombie
// stays behind while the agent lives.
#include "core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/os_error.h"
#include "core/text.h"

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

// What a child is to become before it runs the program. Everything is prepared by the spawner, so
// that the child itself needs nothing but system calls.
struct ChildPlan {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // none: the agent's
  // The descriptors that become the child's 0, 1, 2 and 3; -1 keeps the agent's (0-2) or gives none
  // (3). Each is 4 or above, so placing one never overwrites another still to be placed.
  int sources[4] = {-1, -1, -1, -1};
  int close_from = 3;  // every descriptor from here on is closed (the error pipe until exec)
  int error_fd = -1;   // write end of the close-on-exec error pipe, 4 or above
  bool new_group = false;
  bool new_session = false;
  bool death_signal = false;
  pid_t parent = 0;                    // the agent, for the check after the parent-death signal
  std::uint64_t default_signals = 0;   // bit n-1: signal n gets its default action whatever it had
  unsigned long descriptor_limit = 0;  // for closing one by one where close_range is missing
};

// The kernel's sigaction record (x86-64 and AArch64), for rt_sigaction called directly: the C
// library's sigaction may be replaced by a sanitizer's, which must not run in the child.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "KernelSigaction: the kernel's sigaction layout of this architecture is not known here"
#endif
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// The child between vfork and exec. It shares the agent's memory and runs on the spawner thread's
// stack, so it calls nothing but the system directly (no sanitizer interceptor, no lock, no
// allocation), changes nothing but its own registers and stack, and never returns.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void child_exec(
    const ChildPlan& plan) noexcept {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  constexpr std::uint64_t kNone = 0;
  int err = 0;
  // No handler of the agent may run in here.
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAll, nullptr, sizeof kAll);
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(std::uint64_t)) != 0) continue;
    const bool to_default = ((plan.default_signals >> (sig - 1)) & 1) != 0;
    if (!to_default && (old.handler == SIG_DFL || old.handler == SIG_IGN)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(std::uint64_t));
  }
  if (plan.new_session && syscall(SYS_setsid) < 0) goto failed;
  if (plan.new_group && syscall(SYS_setpgid, 0, 0) != 0) goto failed;
  if (plan.death_signal) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
    // The agent ended before the signal was set: nobody is waiting for this child any more.
    if (syscall(SYS_getppid) != plan.parent) syscall(SYS_exit_group, 127);
  }
  for (int fd = 0; fd < 4; ++fd) {
    if (plan.sources[fd] < 0) continue;
    if (syscall(SYS_dup3, plan.sources[fd], fd, 0) < 0) goto failed;
  }
  // Everything from close_from on, except the error pipe (closed by exec itself).
  if (plan.error_fd > plan.close_from &&
      syscall(SYS_close_range, plan.close_from, plan.error_fd - 1, 0) != 0) {
    for (unsigned long fd = static_cast<unsigned long>(plan.close_from);
         fd < static_cast<unsigned long>(plan.error_fd); ++fd)
      syscall(SYS_close, fd);
  }
  if (syscall(SYS_close_range, plan.error_fd + 1, ~0U, 0) != 0) {
    for (unsigned long fd = static_cast<unsigned long>(plan.error_fd) + 1; fd < plan.descriptor_limit; ++fd)
      syscall(SYS_close, fd);
  }
  if (plan.working_directory != nullptr && syscall(SYS_chdir, plan.working_directory) != 0) goto failed;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kNone, nullptr, sizeof kNone);
  syscall(SYS_execve, plan.file, plan.argv, plan.envp);
failed:
  err = errno;
  syscall(SYS_write, plan.error_fd, &err, sizeof err);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// vfork in a function of its own: the child leaves it only through exec or exit.
__attribute__((noinline)) pid_t vfork_child(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) child_exec(plan);
  return pid;
}

// The thread that starts every child; it lives as long as the agent and never ends, so that a
// child's parent-death signal fires when the agent ends and not before. Jobs run one at a time.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = [] {
      auto* s = new Spawner;  // never destroyed: children may be started up to the exit
      std::thread([s] { s->serve(); }).detach();
      return s;
    }();
    return *spawner;
  }

  // Runs `job` on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    Job j{&job};
    std::unique_lock lock(mu_);
    queue_.push_back(&j);
    wake_.notify_one();
    done_.wait(lock, [&] { return j.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
  };

  void serve() {
    // A child starts with the spawner's signal mask: with everything blocked, no handler of the
    // agent can run in it before it has blocked everything itself.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    pthread_setname_np(pthread_self(), "orvane-spawner");
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      (*job->work)();
      {
        std::lock_guard lock(mu_);
        job->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

// Moves `fd` to 4 or above when it is lower (a close-on-exec copy, kept in `keep`). False when no
// copy could be made.
bool lift_above_three(int& fd, Fd& keep) {
  if (fd < 0 || fd >= 4) return true;
  keep.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 4));
  fd = keep.get();
  return fd >= 0;
}

// Starts `file` as planned; on the spawner thread. Yields the pid, or the errno of the failure.
Result<pid_t> start_child(ChildPlan plan) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return os_failure(errno);
  Fd error_r(pipe_fds[0]), error_w(pipe_fds[1]);
  Fd moved_w, moved[4];
  plan.error_fd = error_w.get();
  if (!lift_above_three(plan.error_fd, moved_w)) return os_failure(errno);
  for (int i = 0; i < 4; ++i) {
    if (!lift_above_three(plan.sources[i], moved[i])) return os_failure(errno);
  }
  const pid_t pid = vfork_child(plan);
  const int vfork_error = errno;
  error_w.reset();
  moved_w.reset();
  if (pid < 0) return os_failure(vfork_error);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(error_r.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the pipe closed at exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return os_failure(n == sizeof err && err != 0 ? err : ECHILD);
}

// How a child is set up, as far as its callers choose.
struct ChildSetup {
  int sources[4] = {-1, -1, -1, -1};  // see ChildPlan
  bool new_group = false;
  bool new_session = false;
  bool death_signal = false;
};

// The signals a child gets with their default action, whatever the agent did with them: so that e.g.
// SIGPIPE ends a child writing to a closed pipe as usual.
std::uint64_t default_signal_bits() {
  std::uint64_t bits = 0;
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    bits |= std::uint64_t{1} << (s - 1);
  return bits;
}

unsigned long descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<unsigned long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Starts `program` found through the search path. Yields the pid or the errno of the failure.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options, const ChildSetup& setup) {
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

  ChildPlan plan;
  plan.argv = argv.data();
  plan.envp = envp;
  if (options.working_directory) plan.working_directory = options.working_directory->c_str();
  std::copy(std::begin(setup.sources), std::end(setup.sources), std::begin(plan.sources));
  plan.close_from = setup.sources[3] >= 0 ? 4 : 3;
  plan.new_group = setup.new_group;
  plan.new_session = setup.new_session;
  plan.death_signal = setup.death_signal;
  plan.parent = ::getpid();
  plan.default_signals = default_signal_bits();
  plan.descriptor_limit = descriptor_limit();

  std::vector<std::string> files = candidates(program, options);
  if (options.working_directory) {
    // The child changes its directory before exec: a relative file name is the agent's.
    std::string here(PATH_MAX, '\0');
    if (::getcwd(here.data(), here.size()) != nullptr) {
      here.resize(std::strlen(here.c_str()));
      for (auto& file : files) {
        if (!file.starts_with('/')) file = here + "/" + file;
      }
    }
  }
  Result<pid_t> outcome = make_error("");
  const std::function<void()> job = [&] {
    int failure = ENOENT;
    bool denied = false;
    for (const auto& file : files) {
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
      plan.file = file.c_str();
      Result<pid_t> started = start_child(plan);
      if (started) {
        outcome = started;
        return;
      }
      const int rc = started.error().os_error;
      if (rc == EACCES) {
        denied = true;
      } else if (rc != ENOENT && rc != ENOTDIR) {
        outcome = started;  // e.g. not an executable format: execvp stops here too
        return;
      }
    }
    outcome = os_failure(denied ? EACCES : failure);
  };
  try {
    Spawner::instance().run(job);
  } catch (const std::system_error& e) {
    return os_failure(e.code().value() != 0 ? e.code().value() : EAGAIN);  // no thread to start with
  }
  return outcome;
}

// What is taken from one of the child's output pipes, up to a bound.
struct Capture {
  std::string text;
  std::size_t limit = 0;
  bool fail_over_limit = false;  // standard output: more than `limit` ends the child
  bool done = false;             // end of file (or a read error) seen
  bool over = false;             // more than `limit` was written, and fail_over_limit holds

  // Keeps what fits; true when the bound is passed and the child is to be ended.
  bool take(const char* data, std::size_t n) {
    const std::size_t room = limit - std::min(limit, text.size());
    if (n > room && fail_over_limit) {
      over = true;
      return true;
    }
    text.append(data, std::min(n, room));
    return false;
  }
};

enum class ReadState { more, ended, over };

// Reads what is available now.
ReadState read_available(int fd, Capture& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (into.take(buf, static_cast<std::size_t>(n))) return ReadState::over;
      continue;
    }
    if (n == 0) return ReadState::ended;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK ? ReadState::ended : ReadState::more;
  }
}

// Reads exactly what sits in the pipe now (the exited child's remaining output), no more: a
// grandchild still writing cannot keep us here.
void drain(int fd, Capture& into) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) return;
  std::size_t left = static_cast<std::size_t>(pending);
  char buf[65536];
  while (left > 0) {
    ssize_t n = ::read(fd, buf, std::min(left, sizeof buf));
    if (n > 0) {
      if (into.take(buf, static_cast<std::size_t>(n))) return;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Reads a pipe to its end. Over the bound of standard output the child's process group is ended
// (its leader is not reaped before this coroutine is done, so the group's number is still its own).
awaitable<void> pump(net::posix::stream_descriptor& d, Capture& into, pid_t group) {
  for (;;) {
    switch (read_available(d.native_handle(), into)) {
      case ReadState::ended:
        into.done = true;
        co_return;
      case ReadState::over:
        ::kill(-group, SIGKILL);
        co_return;
      case ReadState::more:
        break;
    }
    auto [ec] =
        co_await d.async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return;  // cancelled: the child has exited
  }
}

// Waits for the child's exit (its pidfd becomes readable); `exited` tells whether it came, rather
// than a cancellation.
awaitable<void> wait_exit(net::posix::stream_descriptor& pid_d, bool& exited) {
  auto [ec] =
      co_await pid_d.async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
  if (!ec) exited = true;
}

// A running child as its watchers see it.
struct Watched {
  pid_t pid = 0;
  net::posix::stream_descriptor& out_d;
  net::posix::stream_descriptor& err_d;
  std::optional<net::posix::stream_descriptor>& pid_d;  // empty without pidfd (old kernel)
  Capture& out;
  Capture& err;
  bool exited = false;
};

// Takes everything the child writes, until it has exited.
awaitable<void> collect(Watched& w) {
  using namespace net::experimental::awaitable_operators;
  if (!w.pid_d) {
    // No pidfd: read to the end; the child is reaped on the blocking pool afterwards.
    co_await (pump(w.out_d, w.out, w.pid) && pump(w.err_d, w.err, w.pid));
    co_return;
  }
  co_await ((pump(w.out_d, w.out, w.pid) && pump(w.err_d, w.err, w.pid)) || wait_exit(*w.pid_d, w.exited));
  if (!w.out.done || !w.err.done) {
    // The child exited while a pipe was still open (held by a grandchild, or not yet seen at its
    // end): take what the child left in it and stop.
    if (!w.out.done && !w.out.over) drain(w.out_d.native_handle(), w.out);
    if (!w.err.done) drain(w.err_d.native_handle(), w.err);
  } else {
    co_await wait_exit(*w.pid_d, w.exited);
  }
}

// How long a process group ended at its time limit has between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kStopGrace{2};

// Ends the child's process group at the time limit: SIGTERM, then SIGKILL after the grace. Returns
// after the SIGKILL; cancelled (the child has exited), it returns at once.
awaitable<void> stop_at_time_limit(net::steady_timer& timer, std::chrono::milliseconds limit, pid_t group,
                                   bool& timed_out) {
  timer.expires_after(limit);
  if (auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable)); ec) co_return;
  timed_out = true;
  ::kill(-group, SIGTERM);
  timer.expires_after(kStopGrace);
  if (auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable)); ec) co_return;
  ::kill(-group, SIGKILL);
}

// A duration for a message: "30 minutes", "1 second", "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  const auto unit = [](long long n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
  };
  if (ms % 60000 == 0) return unit(ms / 60000, "minute");
  if (ms % 1000 == 0) return unit(ms / 1000, "second");
  return std::to_string(ms) + " ms";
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
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) co_return os_failure(errno);

  // The descriptor for the child's 3 is copied above the standard ones first, so that placing those
  // cannot overwrite it.
  Fd given;
  if (options.descriptor_3 >= 0) {
    given.reset(::fcntl(options.descriptor_3, F_DUPFD_CLOEXEC, 4));
    if (given.get() < 0) co_return os_failure(errno);
  }

  ChildSetup setup;
  setup.sources[0] = null_in.get();
  setup.sources[1] = out_w.get();
  setup.sources[2] = err_w.get();
  setup.sources[3] = given.get();
  setup.new_group = true;
  setup.death_signal = true;

  Result<pid_t> spawned = make_error("");
  {
    // Held across the spawn, so that a child is either refused or known when the agent ends.
    auto& running = running_children();
    std::lock_guard lock(running.mu);
    if (running.ending) co_return make_error("the agent is stopping", ECANCELED);
    spawned = spawn(program, args, options, setup);
    if (spawned) running.groups.insert(*spawned);
  }
  if (!spawned) co_return spawned.error();
  const pid_t pid = *spawned;
  out_w.reset();
  err_w.reset();
  null_in.reset();
  given.reset();

  // Only the read ends become non-blocking; the child's write ends stay as they are.
  for (int fd : {out_r.get(), err_r.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto ex = co_await net::this_coro::executor;
  net::posix::stream_descriptor out_d(ex, out_r.release());
  net::posix::stream_descriptor err_d(ex, err_r.release());
  Capture out;
  out.limit = options.max_output_bytes;
  out.fail_over_limit = true;
  Capture err;
  err.limit = options.max_error_bytes;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<net::posix::stream_descriptor> pid_d;
  if (pidfd >= 0) pid_d.emplace(ex, pidfd);
  Watched watched{pid, out_d, err_d, pid_d, out, err};

  bool timed_out = false;
  if (options.time_limit.count() > 0) {
    net::steady_timer limit_timer(ex);
    co_await (collect(watched) || stop_at_time_limit(limit_timer, options.time_limit, pid, timed_out));
  } else {
    co_await collect(watched);
  }
  if (pid_d && !watched.exited) co_await wait_exit(*pid_d, watched.exited);  // SIGKILL was sent
  if (out.over || timed_out) ::kill(-pid, SIGKILL);  // what is left of its process group

  int status = 0;
  if (pid_d) {
    forget_child(pid);  // it has exited; its pid stays reserved until it is reaped just below
    status = wait_for(pid);
  } else {
    // Named before the co_await: g++ 12 destroys a lambda written inside one twice.
    auto reap = [pid] { return wait_for(pid); };
    status = co_await run_blocking(std::move(reap));
    forget_child(pid);
  }

  if (out.over) {
    co_return make_error(program + " wrote more than " + size_text(options.max_output_bytes) +
                             " to its standard output and was stopped",
                         EFBIG);
  }
  if (timed_out) {
    co_return make_error(
        program + " reached its time limit of " + duration_text(options.time_limit) + " and was stopped",
        ETIME);
  }
  ProcessOutput result = decode_status(status);
  result.out = std::move(out.text);
  result.err = std::move(err.text);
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
  ChildSetup setup;
  setup.new_session = true;
  Result<pid_t> spawned = spawn(program, args, options, setup);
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
