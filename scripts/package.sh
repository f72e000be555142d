#!/usr/bin/env bash
# Builds the Debian package from an optimised build of the agent alone (preset "package") and prints
# its path. Install it with: sudo apt install ./build/package/orvane-agent_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset package >/dev/null
cmake --build --preset package --target package -j "${ORVANE_JOBS:-2}" >&2
ls "$PWD"/build/package/orvane-agent_*.deb
