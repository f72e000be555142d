// What the executables read from the bundle compiled into them (the GResource of the page, the
// manifest and the icons). GIO only; no toolkit.
#pragma once

#include "core/result.h"
#include "shell/manifest.h"

namespace orvane::shell {

// The manifest compiled into the executable, parsed and checked.
Result<Manifest> load_manifest();

}  // namespace orvane::shell
