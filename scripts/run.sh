#!/usr/bin/env bash
# Runs the agent from the default build. Arguments are passed on (for example --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./build/default/src/main/orvane-agent "$@"
