#!/usr/bin/env bash
# Builds and runs the whole test suite: the default build, then the ASan+UBSan build, then the
# Debian package (scripts/test-package.sh: builds, lints, installs and purges it; needs root or sudo).
# Tests that need the Secret Service run inside a private D-Bus session with an unlocked keyring.
# Usage: scripts/test.sh [--no-asan] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

presets=(default asan)
if [ "${1:-}" = "--no-asan" ]; then
  presets=(default)
  shift
fi

for preset in "${presets[@]}"; do
  echo "== ${preset}: build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== ${preset}: test" >&2
  bash scripts/with-keyring.sh ctest --preset "$preset" "$@"
done

echo "== package: build, check, install, purge" >&2
bash scripts/test-package.sh
