#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz, each for SECONDS (300 by default), and fails when any of
# them found a crash, naming the input it saved.
#
# Installs clang-16 and its sanitizer runtimes when they are missing, configures and builds the fuzz
# preset (build/fuzz), then runs the targets, JOBS at a time (the number of processors by default).
# Each target grows its own work corpus in build/fuzz/corpus/<target>, starting from the committed
# seeds in tests/fuzz/corpus/<target>, and saves what it finds in build/fuzz/artifacts/<target>/; its
# output is in build/fuzz/logs/<target>.log. Only what this run saved counts as a finding.
#
# Usage: scripts/fuzz.sh [-j JOBS] [SECONDS] [TARGET...]
#   TARGET: server_message command_router ollama_answers classify_tags proc_parsers scanner_rules
#           proxy_answer proxy_environment token_file window_frames page_requests ocr_input model_name
#           proc_net_tcp
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(server_message command_router ollama_answers classify_tags proc_parsers scanner_rules proxy_answer
  proxy_environment token_file window_frames page_requests ocr_input model_name proc_net_tcp)
seconds=300
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j | --jobs)
      jobs="${2:?$1 needs a number}"
      shift 2
      ;;
    -j*)
      jobs="${1#-j}"
      shift
      ;;
    -h | --help)
      sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *[!0-9]*)
      if [[ " ${all_targets[*]} " != *" $1 "* ]]; then
        echo "fuzz: unknown target '$1' (targets: ${all_targets[*]})" >&2
        exit 2
      fi
      targets+=("$1")
      shift
      ;;
    *)
      seconds="$1"
      shift
      ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: JOBS must be a positive number" >&2; exit 2; }

# clang-16 with its runtimes: Debian 12's clang-14 cannot assemble UBSan-instrumented coroutines.
packages=(clang-16 libclang-rt-16-dev)
bash scripts/install-packages.sh "${packages[@]}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Stack traces with function names and lines: the sanitizers need to be told where the symbolizer is.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/bin/llvm-symbolizer-16 /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
    if [ -x "$s" ]; then
      export ASAN_SYMBOLIZER_PATH="$s"
      break
    fi
  done
fi

out=build/fuzz
mkdir -p "$out/logs"
stamp="$out/logs/.started"
touch "$stamp"
run_one() {
  local t="$1"
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  # New inputs go to the work corpus (the first folder); the committed seeds are only read.
  "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t/" "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
}

echo "fuzz: ${targets[*]} for ${seconds}s each, ${jobs} at a time" >&2
declare -A status
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  (run_one "$t" && echo 0 >"$out/logs/$t.status" || echo $? >"$out/logs/$t.status") &
  running=$((running + 1))
done
wait

failed=0
printf '%-18s %14s %8s %8s %8s %8s  %s\n' target executions exec/s cov ft corpus result
for t in "${targets[@]}"; do
  log="$out/logs/$t.log"
  rc=$(cat "$out/logs/$t.status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  # What this run saved (crash-, leak-, timeout-, oom-); slow inputs are only noted.
  artifacts=$(find "$out/artifacts/$t" -type f ! -name 'slow-unit-*' -newer "$stamp" 2>/dev/null | sort)
  result=ok
  if [ "$rc" != 0 ] || [ -n "$artifacts" ]; then
    result="FOUND (exit $rc): ${artifacts:-see $log}"
    failed=1
  fi
  printf '%-18s %14s %8s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
    "$(tr '\n' ' ' <<<"$result")"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: a target found a crash; reproduce with build/fuzz/tests/fuzz/fuzz_<target> <artifact>" >&2
  exit 1
fi
