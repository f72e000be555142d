// The desktop shell of the agent process: the tray item and the window process. It implements the
// core's event sink and serves the page's commands through the core's command handler; it sees
// neither the agent's state nor the subsystems. The window itself (WebKitGTK) runs in a process of
// its own, orvane-agent-window, which this shell starts when the window is to be shown and ends once
// it has been hidden for a while (src/bridge/window_host.h); this process links no WebKit. Only the
// shell's .cpp files include GTK or AppIndicator headers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/command_handler.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "shell/bundle.h"
#include "shell/manifest.h"

namespace orvane::shell {

// Tests only: how long a hidden window's process is kept, in milliseconds, instead of the product's
// 30 s; it also lets a window driven by automation end.
inline constexpr const char* kWindowGraceVariable = "ORVANE_WINDOW_GRACE_MS";

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the window (tests only)
  // How long a hidden window's process is kept; the product's grace period when absent.
  std::optional<std::chrono::milliseconds> window_grace;
};

class DesktopShell final : public EventSink {
 public:
  // Opens the display and prepares the shell. Fails when there is no display to open or the page
  // folder (ORVANE_UI_DIR) is unusable; the error text says why.
  static Result<std::shared_ptr<DesktopShell>> open(Manifest manifest, ShellOptions options);
  ~DesktopShell() override;

  // From any thread: hands the event to the current page, if a window process runs.
  void emit(const std::string& event, const json& payload) override;

  // Where the page's commands go and where they and the tray's pause toggle run: each command call
  // and each `toggle_pause` is a task on `executor`. Call before run().
  void serve(std::shared_ptr<CommandHandler> commands, net::any_io_executor executor,
             std::function<void()> toggle_pause);

  // Registers the idle facilities, makes the tray item, starts the window process when the manifest
  // shows the window at start, then runs the main loop on this thread. `setup` runs once as the loop
  // starts, after the tray item exists (it starts the background tasks). Returns the exit code when
  // the user quits, or the error that stopped the shell (the tray item cannot be created).
  Result<int> run(const std::function<void()>& setup);

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::shell
