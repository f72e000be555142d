#!/usr/bin/env bash
# Installs every Debian package the build, the agent and the test suite need, then configures and
# builds the default preset. Safe to run again: packages already present are not fetched twice.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format git
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  tesseract-ocr tesseract-ocr-eng poppler-utils ghostscript
  curl util-linux procps tinyproxy
  valgrind linux-perf
  help2man lintian desktop-file-utils dpkg-dev man-db systemd bsdextrautils
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsoup-3.0-dev libx11-dev libxtst-dev
  libglib2.0-dev-bin xvfb xauth webkit2gtk-driver
  librsvg2-bin icnsutils imagemagick
  chromium
)
# Node.js with npm for the page tests (tests/ui): Debian's packages unless a node is already installed
# (another node distribution brings its own npm, and Debian's npm would conflict with it).
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

bash scripts/install-packages.sh "${PACKAGES[@]}"

# The page tests' npm packages, exactly as locked (playwright-core drives the chromium above; it
# downloads no browser of its own).
node -e 'if (+process.versions.node.split(".")[0] < 18) { console.error("setup: the page tests need Node 18 or later, found " + process.version); process.exit(1) }'
(cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)

if [ "${1:-}" != "--packages-only" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default
fi
