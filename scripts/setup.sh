#!/usr/bin/env bash
# Installs every Debian package the build, the agent and the test suite need, then configures and
# builds the default preset. Safe to run again: packages already present are not fetched twice.
# Usage: scripts/setup.sh [--packages-only] [--headless]
#   --packages-only  install the packages, build nothing
#   --headless       a server: only what the headless build (preset "headless", the executable
#                    orvane-agent-headless and its tests) needs; no GTK, WebKit, X, browser or Node.js
set -euo pipefail
cd "$(dirname "$0")/.."

build=true
desktop=true
for arg in "$@"; do
  case "$arg" in
    --packages-only) build=false ;;
    --headless) desktop=false ;;
    *) echo "setup: unknown argument $arg (use --packages-only, --headless)" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format git
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  tesseract-ocr tesseract-ocr-eng poppler-utils ghostscript
  curl util-linux procps tinyproxy iproute2
  valgrind linux-perf
  help2man lintian dpkg-dev man-db systemd bsdextrautils
)
# The desktop agent, its window tests and the page tests.
DESKTOP_PACKAGES=(
  desktop-file-utils
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsoup-3.0-dev libx11-dev libxtst-dev
  libglib2.0-dev-bin xvfb xauth webkit2gtk-driver bubblewrap xdg-dbus-proxy
  librsvg2-bin icnsutils imagemagick
  chromium
)
if $desktop; then
  PACKAGES+=("${DESKTOP_PACKAGES[@]}")
  # Node.js with npm for the page tests (tests/ui): Debian's packages unless a node is already
  # installed (another node distribution brings its own npm, and Debian's npm would conflict with it).
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
fi

bash scripts/install-packages.sh "${PACKAGES[@]}"

if $desktop; then
  # The page tests' npm packages, exactly as locked (playwright-core drives the chromium above; it
  # downloads no browser of its own).
  node -e 'if (+process.versions.node.split(".")[0] < 18) { console.error("setup: the page tests need Node 18 or later, found " + process.version); process.exit(1) }'
  (cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)
fi

if $build; then
  preset=default
  $desktop || preset=headless
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
fi
