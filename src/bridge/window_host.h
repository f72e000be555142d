// The agent's side of its window process: starts `orvane-agent-window` with one end of a fresh
// socket pair as its descriptor 3, serves the page's requests through a PageBridge, and ends the
// process once the window has been hidden for the grace period with no command of the page running.
// "Show" brings back a live window at once or starts a new process, whose window maps itself once its
// page has loaded. A window process that dies is logged once and started again only by the next
// "Show". No toolkit: everything runs on a strand of the runtime; the public members may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/channel.h"
#include "bridge/page_bridge.h"
#include "core/async.h"
#include "core/command_handler.h"

namespace orvane::bridge {

// How long a hidden window's process is kept. Long enough that a window closed by mistake, or
// reopened to check one more thing, comes back at once with its page as it was; short enough that an
// agent that waits in the tray gives back the window's ~200 MiB within half a minute. A start from
// nothing takes under a second.
inline constexpr std::chrono::milliseconds kDefaultWindowGrace = std::chrono::seconds(30);

struct WindowOptions {
  std::string binary;             // the window executable
  std::vector<std::string> args;  // its arguments (--automation)
  std::chrono::milliseconds grace = kDefaultWindowGrace;
  // Whether a hidden window's process is ended at all (an automation session lives in it).
  bool end_when_hidden = true;
};

// The window executable: beside the running executable (the build tree), else in
// ../lib/orvane-agent/ from it (the installed layout, /usr/lib/orvane-agent/orvane-agent-window).
std::string find_window_binary();

class WindowHost : public std::enable_shared_from_this<WindowHost> {
 public:
  // `quit` is called (on the strand) when the window asks to end the agent (Ctrl+Q, the end of an
  // automation session). `open_link` serves the page's links.
  static std::shared_ptr<WindowHost> create(net::any_io_executor executor, WindowOptions options,
                                            std::shared_ptr<CommandHandler> commands,
                                            PageBridge::OpenLink open_link, std::function<void()> quit);
  ~WindowHost();

  // Shows the window: a live one at once, else a new window process that maps it once loaded.
  void show();
  // Starts a window process that stays unmapped until show() (nothing when one is running); like a
  // hidden window's, it ends after the grace period unless shown.
  void prestart();
  // Whether a tray host shows the tray item (without one, closing the window minimises it).
  void set_tray_host(bool present);
  // A UI event ([name, payload] as JSON text) for the current page; dropped while there is none.
  void emit(std::string event_json);
  // The current window process, -1 when there is none (tests and the benchmark watch it).
  pid_t window_pid() const { return pid_.load(); }

  struct Process;

 private:
  WindowHost(net::any_io_executor executor, WindowOptions options, std::shared_ptr<CommandHandler> commands,
             PageBridge::OpenLink open_link, std::function<void()> quit);
  void start(bool show);
  void send(Process& p, const Message& message);
  void write_next(std::shared_ptr<Process> p);
  awaitable<void> read_loop(std::shared_ptr<Process> p);
  void handle(const std::shared_ptr<Process>& p, Message message);
  void arm_grace(const std::shared_ptr<Process>& p);
  void end(const std::shared_ptr<Process>& p, const std::string& why);
  void lost(const std::shared_ptr<Process>& p);
  void exited(const std::shared_ptr<Process>& p, int status);

  net::any_io_executor strand_;
  WindowOptions options_;
  std::shared_ptr<CommandHandler> commands_;
  PageBridge::OpenLink open_link_;
  std::function<void()> quit_;
  bool tray_host_ = false;
  std::shared_ptr<Process> current_;
  std::atomic<pid_t> pid_{-1};
};

}  // namespace orvane::bridge
