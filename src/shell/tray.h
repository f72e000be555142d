// The tray item (Ayatana AppIndicator, shown by any StatusNotifier host): the tray image, the tooltip
// and the three-item menu. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "core/result.h"
#include "shell/manifest.h"

namespace orvane::shell {

inline constexpr const char* kTrayTooltip = "Orvane Agent \u2014 Offline";

struct TrayHandlers {
  std::function<void()> show;   // "show": "Show Settings"
  std::function<void()> pause;  // "pause": "Pause"
  std::function<void()> quit;   // "quit": "Quit Orvane Agent"
  // Whether a StatusNotifier host shows the item, each time that changes (it starts as absent).
  std::function<void(bool)> host_changed;
  // The tray host is opening the menu (before any item is chosen).
  std::function<void()> menu_opening;
};

class Tray {
 public:
  // The menu's item handler by item id; unknown ids do nothing.
  static void handle(const TrayHandlers& handlers, std::string_view id);

  static Result<std::unique_ptr<Tray>> create(const Manifest& manifest, TrayHandlers handlers);
  ~Tray();

  // True while a StatusNotifier host shows the item. Without one, hiding the window would leave no
  // way back to it.
  bool has_host() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::shell
