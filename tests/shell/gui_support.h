// Helpers of the real-window tests: WebKitWebDriver over loopback HTTP, a stand-in
// StatusNotifierWatcher with a dbusmenu client, the agent as a child process, and X11 access to the
// window (close requests, map state, the minimise request).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace orvane::testing {

// Waits until pred() holds, checking every 50 ms; false when `limit` passes (only to end a hang).
// Polls pred every `every` until it holds; false when `limit` passed first.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
              std::chrono::milliseconds every = std::chrono::milliseconds(50));

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// WebKitWebDriver on a free loopback port, and one session at a time.
class WebDriver {
 public:
  // With a log file, the standard error of the driver and of the agents it starts goes there. With a
  // target ("127.0.0.1:PORT"), sessions attach to the window process whose inspector listens there
  // (start_session with an empty binary) instead of starting a browser.
  explicit WebDriver(const std::string& log_file = {}, const std::string& target = {});
  ~WebDriver();
  // Starts a session that launches `binary` with `args`; false (with the reason in last_error) on failure.
  bool start_session(const std::string& binary, const std::vector<std::string>& args);
  void end_session();
  // Runs `body` as an async script in the page: it gets `done` as its last argument.
  json execute_async(const std::string& body, const json& args = json::array());
  json execute(const std::string& body, const json& args = json::array());
  json find_element(const std::string& css);
  // The first element that an XPath expression selects (a button by its text, say).
  json find_xpath(const std::string& xpath);
  void click(const json& element);
  // Empties a text input, then types into it as a user does (key by key, with input events).
  void clear(const json& element);
  void send_keys(const json& element, const std::string& text);
  std::string last_error;

 private:
  json request(const char* method, const std::string& path, const std::optional<json>& body);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// org.kde.StatusNotifierWatcher on the session bus, served from a thread of its own; records the
// items that register, and drives their menus through com.canonical.dbusmenu.
class StandInWatcher {
 public:
  StandInWatcher();  // owns the name when it returns
  ~StandInWatcher();
  // The bus name and object path of the newest registered item, once one has registered.
  std::optional<std::pair<std::string, std::string>> item() const;
  // The process id of the newest registered item's connection; -1 when none.
  pid_t item_pid() const;
  // A property of the item (org.kde.StatusNotifierItem), as text.
  std::string item_property(const std::string& name) const;
  // The labels of the item's menu, top to bottom, with their dbusmenu ids.
  std::vector<std::pair<int, std::string>> menu() const;
  // Sends "clicked" to the menu item with this label; false when there is none.
  bool click(const std::string& label) const;
  // Opens the menu as a host does before the user chooses: AboutToShow and the "opened" event for its
  // root item. False when no item has registered.
  bool open_menu() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The agent started directly, with its standard error collected.
class AgentProcess {
 public:
  AgentProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& unset_env = {});
  ~AgentProcess();
  pid_t pid() const { return pid_; }
  // Waits for the exit (bounded); the exit status, or -1 when it did not exit normally in time.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string err() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  mutable std::string err_;
  bool exited_ = false;
};

// The window process (orvane-agent-window) that the agent `agent` runs now; -1 when there is none.
pid_t window_process_of(pid_t agent);
// True while a process with this pid exists (a reaped one does not).
bool process_exists(pid_t pid);

// The agent's top-level window on the X display, found by its title.
class XWindow {
 public:
  XWindow();
  ~XWindow();
  // The window with this title (of this process or of a window process it started, when pid is given).
  bool find(const std::string& title, pid_t pid = -1);
  bool viewable() const;
  void send_close_request() const;  // WM_DELETE_WINDOW, as a window manager's close button does
  void send_key(const char* keysym, bool control) const;  // through XTEST to the focused window
  bool saw_minimise_request();  // a WM_CHANGE_STATE(IconicState) message to the root window
  // The number of distinct colours among every 4th pixel of every 4th row of the window as it is on
  // the screen now; 0 when it cannot be read.
  int colours() const;

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace orvane::testing
