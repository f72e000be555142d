// The shell's facilities, registered at start in a fixed order and then left idle: nothing in the
// agent calls them, and the page is granted none of their operations.
#pragma once

#include <string>
#include <vector>

#include "core/json_util.h"
#include "shell/manifest.h"

namespace orvane::shell {

struct Facility {
  std::string name;
  json settings;
};

// The five facilities in registration order: login item (XDG autostart entry started with
// "--hidden"), notifications, shell and process access, settings store, self-updater (endpoints and
// public key from the manifest; with the empty key no update could ever be accepted).
std::vector<Facility> facilities(const Manifest& manifest);

// Registers them (logged at debug level); they stay idle.
void register_facilities(const Manifest& manifest);

}  // namespace orvane::shell
