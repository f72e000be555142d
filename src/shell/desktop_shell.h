// The desktop shell: a GTK 3 window hosting the page in WebKitGTK, the page bridge, UI events and the
// tray item. It implements the core's event sink and serves the page's commands through the core's
// command handler; it sees neither the agent's state nor the subsystems. Only the shell's .cpp files include
// GTK, WebKit or AppIndicator headers; this header keeps them out of its users.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/async.h"
#include "core/command_handler.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "shell/manifest.h"

namespace orvane::shell {

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the window (tests only)
};

// The manifest compiled into the executable, parsed and checked.
Result<Manifest> load_manifest();

class DesktopShell final : public EventSink {
 public:
  // Opens the display and prepares the shell. Fails when there is no display to open or the page
  // folder (ORVANE_UI_DIR) is unusable; the error text says why.
  static Result<std::shared_ptr<DesktopShell>> open(Manifest manifest, ShellOptions options);
  ~DesktopShell() override;

  // From any thread: hands the event to the main loop, which delivers it to the page's listeners.
  void emit(const std::string& event, const json& payload) override;

  // Where the page's commands go and where they and the tray's pause toggle run: each command call
  // and each `toggle_pause` is a task on `executor`. Call before run().
  void serve(std::shared_ptr<CommandHandler> commands, net::any_io_executor executor,
             std::function<void()> toggle_pause);

  // Registers the idle facilities, builds the window from the manifest, then runs the main loop on
  // this thread. `setup` runs once as the loop starts, after the tray item exists (it starts the
  // background tasks). Returns the exit code when the user quits, or the error that stopped the
  // shell (window or tray item cannot be created).
  Result<int> run(const std::function<void()>& setup);

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::shell
