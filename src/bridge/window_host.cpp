/*
 * Starts, feeds and ends the window process for the agent. show(), prestart(), set_tray_host() and
 * emit() post to strand_, where current_ holds the live process, if there is one. start() makes
 * the socket pair, spawns the window and ties a PageBridge to it; from then on read_loop() passes
 * incoming messages to handle(), and send() queues frames that write_next() writes one after
 * another. A process is let go by end(), after staying hidden for the grace period, or by lost(),
 * when its channel closed or it exited. Both clear current_, so a later show() starts afresh.
 */
#include "bridge/window_host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "bridge/channel.h"
#include "core/logging.h"

extern char** environ;

namespace orvane::bridge {

namespace {

constexpr const char* kWindowExecutable = "orvane-agent-window";

std::string exit_text(int status) {
  // Exit code 1 gives "exit status 1", SIGKILL "killed by signal SIGKILL": sigabbrev_np leaves out
  // the SIG, and returns null for an unknown signal, which is then shown by number.
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return std::string("killed by signal ") +
           (name ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
  }
  return "status " + std::to_string(status);
}

// Starts the window executable with `channel` as its descriptor 3 and nothing else of the agent's.
Result<pid_t> spawn_window(const WindowOptions& options, int channel) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The dup2 goes first: the copy at 3 is made without the close-on-exec flag and survives the
  // exec, and closing from 4 up then takes the original with it when that is higher.
  posix_spawn_file_actions_adddup2(&fa, channel, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited through exec, so the window gets an empty mask and
  // default handling instead of the agent's settings.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> text{options.binary, "--channel-fd", "3"};
  text.insert(text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv points into the strings of `text`, so `text` is complete before the first pointer is
  // taken and must outlive the spawn.
  for (auto& t : text)
    argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The environment goes along as it is: WebKitWebDriver's inspector address among it.
  const int rc = ::posix_spawn(&pid, options.binary.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return make_error(options.binary + ": " + std::strerror(rc), rc);
  return pid;
}

}  // namespace

std::string find_window_binary() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string("/usr/lib/orvane-agent/") + kWindowExecutable;
  const auto dir = self.parent_path();
  for (const auto& candidate :
       {dir / kWindowExecutable, dir / ".." / "lib" / "orvane-agent" / kWindowExecutable}) {
    // The first match wins: beside the agent, then in the lib directory. For an agent in /usr/bin
    // the second is /usr/lib/orvane-agent/orvane-agent-window once the ".." is folded.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
  }
  // Nothing was executable: the installed path is returned anyway, so the failed start names it in
  // its error.
  return (dir / ".." / "lib" / "orvane-agent" / kWindowExecutable).lexically_normal().string();
}

// One window process and its end of the channel.
struct WindowHost::Process {
  pid_t pid = -1;
  net::local::stream_protocol::socket socket;
  net::steady_timer grace;
  std::shared_ptr<PageBridge> bridge;
  // Frames to write, oldest first. The front one stays here while it is being written, as the
  // write uses its memory; push_back on a deque leaves it in place.
  std::deque<std::string> out;
  bool writing = false;
  bool hidden = true;   // until it is asked to show itself; again when the window says it was hidden
  bool ending = false;  // ended by the agent (grace period over)
  bool gone = false;    // the channel closed without the agent ending it

  explicit Process(const net::any_io_executor& ex) : socket(ex), grace(ex) {}
};

std::shared_ptr<WindowHost> WindowHost::create(net::any_io_executor executor, WindowOptions options,
                                               std::shared_ptr<CommandHandler> commands,
                                               PageBridge::OpenLink open_link, std::function<void()> quit) {
  return std::shared_ptr<WindowHost>(new WindowHost(
      std::move(executor), std::move(options), std::move(commands), std::move(open_link), std::move(quit)));
}

WindowHost::WindowHost(net::any_io_executor executor, WindowOptions options,
                       std::shared_ptr<CommandHandler> commands, PageBridge::OpenLink open_link,
                       std::function<void()> quit)
    : strand_(net::make_strand(std::move(executor))),
      options_(std::move(options)),
      commands_(std::move(commands)),
      open_link_(std::move(open_link)),
      quit_(std::move(quit)) {}

WindowHost::~WindowHost() = default;

void WindowHost::show() {
  net::post(strand_, [self = shared_from_this()] {
    if (self->current_) {
      // It maps itself once its page is drawn: no longer a hidden window from now on.
      self->current_->hidden = false;
      self->current_->grace.cancel();
      self->send(*self->current_, make_message(kind::kShow));
    } else {
      self->start(true);
    }
  });
}

void WindowHost::prestart() {
  net::post(strand_, [self = shared_from_this()] {
    if (!self->current_)
      self->start(false);
    else
      self->arm_grace(self->current_);  // a hidden one is kept a grace period from now
  });
}

void WindowHost::set_tray_host(bool present) {
  net::post(strand_, [self = shared_from_this(), present] {
    // Kept even without a process, as start() sends it to a new one.
    self->tray_host_ = present;
    if (self->current_) self->send(*self->current_, make_message(kind::kTray, json{{"host", present}}));
  });
}

void WindowHost::emit(std::string event_json) {
  net::post(strand_, [self = shared_from_this(), text = std::move(event_json)]() mutable {
    if (self->current_) self->current_->bridge->event(std::move(text));
  });
}

void WindowHost::start(bool show) {
  auto key = make_bridge_key();
  if (!key) {
    log::agent()->error("Cannot start the window: no random source for the page bridge's key");
    return;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    log::agent()->error("Cannot start the window: socketpair: {}", std::strerror(errno));
    return;
  }
  // The agent's copy of the window's end is closed right after the spawn; while it stayed open,
  // the agent would not see the end of the stream when the window exits.
  auto spawned = spawn_window(options_, fds[1]);
  ::close(fds[1]);
  if (!spawned) {
    ::close(fds[0]);
    log::agent()->error("Cannot start the window process: {}", spawned.error_text());
    return;
  }
  auto p = std::make_shared<Process>(strand_);
  p->pid = *spawned;
  p->socket.assign(net::local::stream_protocol(), fds[0]);
  // The process owns the bridge and the bridge owns these callbacks, so a strong pointer in them
  // would keep all of it alive for good.
  std::weak_ptr<Process> weak = p;
  auto self = shared_from_this();
  p->bridge = std::make_shared<PageBridge>(
      *key, commands_, strand_,
      [self, weak](std::uint64_t id, bool ok, std::string text) {
        auto p = weak.lock();
        if (!p) return;
        Message answer = make_message(kind::kAnswer, json{{"id", id}, {"ok", ok}}, std::move(text));
        // 256 bytes are set aside for the head and newline. A body of 67,108,608 bytes just fits
        // the cap of 67,108,864; one byte more becomes an error, since encode_frame() could return
        // nothing and leave the request unanswered.
        if (answer.body.size() + 256 > kMaxFrameToWindow)
          answer = make_message(kind::kAnswer, json{{"id", id}, {"ok", false}},
                                "bridge: the answer holds " + std::to_string(answer.body.size()) +
                                    " bytes, more than the window takes (64 MiB)");
        self->send(*p, answer);
      },
      open_link_);
  p->bridge->on_idle([self, weak] {
    if (auto p = weak.lock()) self->arm_grace(p);
  });
  // Set before the first send(), which starts a write for the current process and would otherwise
  // just queue the frame.
  current_ = p;
  pid_ = p->pid;
  log::agent()->info("Window process {} started", p->pid);

  send(*p, make_message(kind::kHello, json{{"key", *key}}));
  send(*p, make_message(kind::kTray, json{{"host", tray_host_}}));
  if (show) {
    p->hidden = false;
    send(*p, make_message(kind::kShow));
  }
  spawn_detached(strand_, read_loop(p), "Window channel");
  // Started ahead of "Show": hidden until then, so it ends after the grace period if never shown.
  if (!show) arm_grace(p);
  // The process is awaited by a thread of its own, which only waits.
  std::thread([self, p, pid = p->pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    net::post(self->strand_, [self, p, status] { self->exited(p, status); });
  }).detach();
}

void WindowHost::send(Process& p, const Message& message) {
  if (p.ending || p.gone) return;
  auto frame = encode_frame(message, kMaxFrameToWindow);
  if (!frame) return;
  p.out.push_back(std::move(*frame));
  if (!p.writing && current_.get() == &p) write_next(current_);
}

void WindowHost::write_next(std::shared_ptr<Process> p) {
  if (p->out.empty() || p->ending || p->gone) {
    p->writing = false;
    return;
  }
  // One write at a time: async_write may take several steps, and a second one could mix its bytes
  // into the frame.
  p->writing = true;
  net::async_write(p->socket, net::buffer(p->out.front()),
                   [self = shared_from_this(), p](const boost::system::error_code& ec, std::size_t) {
                     p->out.pop_front();
                     if (ec) {
                       p->writing = false;
                       p->out.clear();
                       return;  // the reader sees the end
                     }
                     self->write_next(p);
                   });
}

awaitable<void> WindowHost::read_loop(std::shared_ptr<Process> p) {
  FrameReader reader(kMaxFrameToAgent);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await p->socket.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) break;
    reader.feed(std::string_view(buf.data(), n));
    bool broken = false;
    // One read may bring several frames or a part of one, so whole frames are taken until none is
    // left; the rest waits in the reader.
    while (auto next = reader.next()) {
      if (!*next) {
        log::agent()->error("The window process sent garbage ({}); ending it", next->error_text());
        broken = true;
        break;
      }
      handle(p, std::move(next->value()));
      // Once end() has run, its cleanup is done and the remaining frames are not handled.
      if (p->ending) co_return;
    }
    if (broken) {
      if (p->pid > 0) ::kill(p->pid, SIGKILL);
      break;
    }
  }
  if (!p->ending) lost(p);
}

void WindowHost::handle(const std::shared_ptr<Process>& p, Message m) {
  const std::string what = m.kind();
  if (what == kind::kRequest) {
    p->bridge->request(page_request_of(std::move(m)));
  } else if (what == kind::kDocument) {
    p->bridge->new_document();
  } else if (what == kind::kShown) {
    p->hidden = false;
    p->grace.cancel();
  } else if (what == kind::kHidden) {
    p->hidden = true;
    arm_grace(p);
  } else if (what == kind::kOpenLink) {
    if (open_link_) open_link_(std::move(m.body), [](std::optional<std::string>) {});
  } else if (what == kind::kQuit) {
    if (quit_) quit_();
  } else if (what == kind::kLoaded) {
    // The window logs it; nothing to do here.
  }
}

void WindowHost::arm_grace(const std::shared_ptr<Process>& p) {
  // A running command holds off the timer; the bridge's on_idle callback comes here again when the
  // last one finishes.
  if (!options_.end_when_hidden || p != current_ || !p->hidden || p->bridge->running() > 0) return;
  p->grace.expires_after(options_.grace);
  p->grace.async_wait([self = shared_from_this(), p](const boost::system::error_code& ec) {
    // Checked again: a cancel comes too late for a handler already queued, and the window may have
    // been shown or a command started meanwhile.
    if (ec || p != self->current_ || !p->hidden || p->bridge->running() > 0) return;
    self->end(p, "the window has been hidden");
  });
}

// Closes the agent's end: the window process sees the end of its channel and exits.
void WindowHost::end(const std::shared_ptr<Process>& p, const std::string& why) {
  log::agent()->info("Ending window process {}: {}", p->pid, why);
  // Set first, so that send(), write_next() and read_loop() stop using the process, and
  // read_loop() does not take the closed socket for a loss.
  p->ending = true;
  p->bridge->close();
  p->grace.cancel();
  boost::system::error_code ignored;
  p->socket.shutdown(net::socket_base::shutdown_both, ignored);
  p->socket.close(ignored);
  if (current_ == p) {
    // Cleared without waiting for the exit, so show() can start a new process while the old one
    // winds down.
    current_.reset();
    pid_ = -1;
  }
}

// Runs from read_loop() or exited(), whichever notices first. When the exit comes first, closing
// the socket wakes read_loop(), which calls this a second time to no further effect.
void WindowHost::lost(const std::shared_ptr<Process>& p) {
  p->gone = true;
  p->bridge->close();
  p->grace.cancel();
  boost::system::error_code ignored;
  p->socket.close(ignored);
  if (current_ == p) {
    current_.reset();
    pid_ = -1;
  }
}

void WindowHost::exited(const std::shared_ptr<Process>& p, int status) {
  if (p->ending) {
    log::agent()->info("Window process {} ended ({})", p->pid, exit_text(status));
    return;
  }
  // One line per process; the next "Show Settings" starts a new one, nothing else does.
  log::agent()->warn("The window process ended ({}); \"Show Settings\" starts a new one", exit_text(status));
  // Already cleared when read_loop() saw the channel close first; a newer process in current_ is
  // left alone.
  if (current_ == p) lost(p);
}

}  // namespace orvane::bridge
