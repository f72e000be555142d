#!/usr/bin/env bash
# Screenshots of the three wizard steps and both tabs into docs/screenshots/ (the page in headless
# Chromium with a stand-in bridge; run scripts/setup.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."
node tests/ui/screenshots.mjs docs/screenshots
