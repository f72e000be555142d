#!/usr/bin/env bash
# Runs the test suite many times in a row to bring out tests that pass or fail by chance: the default
# build, then the ASan+UBSan build, each test executable repeated until it fails or has passed COUNT
# times. With --load, one busy loop per CPU runs beside the tests, as on a loaded CI machine.
# With --tsan, the ThreadSanitizer build follows: the tests of the core, the Ollama client, the cloud
# link, the tasks and the commands (the tsan preset), repeated in the same way.
# Not part of CI: run it after touching threads, timers, sockets, child processes or a test's waits.
# Usage: scripts/stress-tests.sh [--load] [--no-asan] [--tsan] [COUNT] [ctest arguments, e.g. -R connect_loop]
set -euo pipefail
cd "$(dirname "$0")/.."

load=false
asan=true
tsan=false
while [ $# -gt 0 ]; do
  case "$1" in
    --load) load=true ;;
    --no-asan) asan=false ;;
    --tsan) tsan=true ;;
    *) break ;;
  esac
  shift
done
presets=(default)
if $asan; then presets+=(asan); fi
if $tsan; then presets+=(tsan); fi
count=20
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  count=$1
  shift
fi

busy=()
stop_load() {
  if [ ${#busy[@]} -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  busy=()
}
trap stop_load EXIT

for preset in "${presets[@]}"; do
  echo "== ${preset}: build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  beside=""
  if $load; then
    for _ in $(seq "$(nproc)"); do
      yes >/dev/null &
      busy+=($!)
    done
    beside=", beside ${#busy[@]} busy loops"
  fi
  echo "== ${preset}: each test up to ${count} times${beside}" >&2
  bash scripts/with-keyring.sh ctest --preset "$preset" --repeat "until-fail:${count}" "$@"
  stop_load
done
echo "== no test failed in ${count} runs per preset" >&2
