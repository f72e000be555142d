// Launch at login: whether the agent starts with the user's session, with the "--hidden" argument.
// One backend per platform: autostart_xdg.cpp (an XDG autostart entry) on Linux; a macOS backend
// would register a launch agent.
#pragma once

#include <memory>

#include "core/result.h"

namespace orvane::commands {

inline constexpr const char* kBundleIdentifier = "ai.orvane.agent";
inline constexpr const char* kHiddenArgument = "--hidden";

// Calls touch the file system (or the system's login-item service) and may block: run them on the
// blocking pool. Errors are texts for the user.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // True when the agent is registered to start at login and the registration is not switched off.
  virtual Result<bool> is_enabled() = 0;
  // Registers this executable with "--hidden"; replaces an earlier registration.
  virtual Result<void> enable() = 0;
  // Removes the registration; succeeds when there is none.
  virtual Result<void> disable() = 0;
};

// The backend of the platform this binary was built for, for this user. Creates nothing.
std::shared_ptr<Autostart> make_platform_autostart();

}  // namespace orvane::commands
