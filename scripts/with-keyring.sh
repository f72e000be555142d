#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with a gnome-keyring Secret Service whose login
# keyring is unlocked with a throwaway password, so credential-store tests use the real service.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
export ORVANE_KEYRING_HOME
ORVANE_KEYRING_HOME=$(mktemp -d)
trap 'rm -rf "$ORVANE_KEYRING_HOME"' EXIT
# The keyring daemon keeps its files under XDG_DATA_HOME; a fresh folder gives a fresh keyring.
exec env XDG_DATA_HOME="$ORVANE_KEYRING_HOME/data" XDG_RUNTIME_DIR="$ORVANE_KEYRING_HOME/run" \
  dbus-run-session -- sh -c '
    mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    eval "$(printf "orvane-test" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    export ORVANE_SECRET_SERVICE=1
    exec "$@"' sh "$@"
