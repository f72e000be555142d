#!/usr/bin/env bash
# Renders the bundle and tray icons in config/icons/ from their SVG sources with Debian's tools
# (librsvg2-bin, icnsutils, imagemagick). The results are committed; run this after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")/../config/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" icon.svg -o "$tmp/$size.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
png2icns icon.icns "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" icon.ico
rsvg-convert -w 32 -h 32 tray-icon.svg -o tray-icon.png
