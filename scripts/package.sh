#!/usr/bin/env bash
# Builds the two Debian packages from an optimised build of the agents alone (preset "package") and
# prints their paths: orvane-agent-headless (the server's agent and its user unit) and orvane-agent
# (the desktop agent, which depends on the first). Install with:
#   sudo apt install ./build/package/orvane-agent-headless_*.deb                     # a server
#   sudo apt install ./build/package/orvane-agent-headless_*.deb ./build/package/orvane-agent_*.deb  # a desktop
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset package >/dev/null
cmake --build --preset package --target package -j "${ORVANE_JOBS:-2}" >&2
ls "$PWD"/build/package/orvane-agent-headless_*.deb "$PWD"/build/package/orvane-agent_*.deb
