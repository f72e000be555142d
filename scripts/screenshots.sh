#!/usr/bin/env bash
# Screenshots of the agent's own window into docs/screenshots/: the three wizard steps and both tabs
# of the main window, read from the Xvfb display (the window's own pixels, as PNG) while WebKitWebDriver
# completes the wizard as a user does (tests/shell/window_screenshots.cpp). WebKitWebDriver's own
# screenshot never answers while the page runs without accelerated compositing, as the agent runs it.
#
# The agent runs as built, with this machine's real hardware probe (its processor, memory and disk;
# no GPU here). The Orvane cloud and the Ollama server are the loopback fakes of the tests
# (tests/fakes): nothing leaves the machine, and the tool runs them in a network namespace of its own
# so that the fake Ollama can take the port the agent looks at. An `ollama` stand-in on the PATH
# answers `ollama --version`. The window runs under Xvfb, inside a private D-Bus session with a
# throwaway unlocked keyring (scripts/with-keyring.sh).
#
# Needs what scripts/setup.sh installs (xvfb, webkit2gtk-driver, gnome-keyring, libsecret-tools) and
# root or unprivileged user namespaces. Usage: scripts/screenshots.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
cmake --preset default >/dev/null
cmake --build --preset default --target orvane-agent window_screenshots
exec bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" \
  env ORVANE_LOG=error build/default/tests/shell/window_screenshots build/default/src/main/orvane-agent "$out"
