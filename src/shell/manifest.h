// The application manifest (config/manifest.json, compiled into the executable): identity and
// version, the window, the page's Content-Security-Policy, the tray image, the bundle icons, the
// autostart and updater settings and the page's permissions. Read once at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/result.h"

namespace orvane::shell {

struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;  // the page, relative to the page root
  int width = 0;
  int height = 0;
  bool visible = true;
  bool resizable = true;
  bool center = true;
};

struct Manifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string author;
  std::vector<WindowSettings> windows;
  std::string csp;
  std::string tray_icon;  // path inside the bundle, "icons/tray-icon.png"
  std::vector<std::string> bundle_icons;
  std::vector<std::string> autostart_args;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::vector<std::string> permissions;  // of window "main"

  const WindowSettings* window(std::string_view label) const;
};

// True for a semantic version (2.0.0): MAJOR.MINOR.PATCH, optional pre-release and build parts.
bool is_semver(std::string_view text);

// Parses and checks a manifest. The error text says what is wrong ("manifest: ...").
Result<Manifest> parse_manifest(std::string_view text);

}  // namespace orvane::shell
