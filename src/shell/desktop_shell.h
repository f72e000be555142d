// The desktop shell: a GTK 3 window hosting the page in WebKitGTK, the page bridge, UI events and the
// tray item. It implements the core's application handle. Only the shell's .cpp files include GTK,
// WebKit or AppIndicator headers; this header keeps them out of its users.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/app_handle.h"
#include "core/async.h"
#include "core/result.h"
#include "shell/manifest.h"

namespace orvane::commands {
class Router;
}

namespace orvane::shell {

// The UI events of the core: the only names the page may subscribe to.
bool is_ui_event(std::string_view name);

struct ShellOptions {
  std::string server_url;   // the initial server URL of the agent state
  bool automation = false;  // let WebKitWebDriver drive the window (tests only)
};

// The manifest compiled into the executable, parsed and checked.
Result<Manifest> load_manifest();

class DesktopShell final : public AppHandle {
 public:
  // Opens the display and prepares the shell. Fails when there is no display to open or the page
  // folder (ORVANE_UI_DIR) is unusable; the error text says why.
  static Result<std::shared_ptr<DesktopShell>> open(Manifest manifest, ShellOptions options);
  ~DesktopShell() override;

  AgentState& state() override;
  // From any thread: hands the event to the main loop, which delivers it to the page's listeners.
  void emit(const std::string& event, const json& payload) override;

  // Where the page's commands and the tray's pause toggle run. Call before run().
  void serve(std::shared_ptr<commands::Router> router, net::any_io_executor executor);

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
