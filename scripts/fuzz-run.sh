#!/bin/bash
# Runs every built fuzz target for a short while on its committed corpus, as many at once
# as there are cores (each target runs on one), and says which failed and why.
# Usage: scripts/fuzz-run.sh BUILD_DIR SECONDS_PER_TARGET
set -uo pipefail
build=${1:-build-fuzz}
secs=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 1)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
shopt -s nullglob

run_one() { # binary: its log and a FAILED mark go into $results
  local bin=$1 name=${1##*/fuzz_} work
  local seeds="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  local args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" \
       >"$results/$name.log" 2>&1; then
    touch "$results/$name.failed"
  fi
  rm -rf "$work"
}

running=0
for bin in "$build"/fuzz/fuzz_*; do
  echo "fuzz ${bin##*/fuzz_} (${secs}s)"
  run_one "$bin" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for mark in "$results"/*.failed; do
  name=$(basename "$mark" .failed)
  echo "fuzz $name FAILED"
  tail -40 "$results/$name.log"
  status=1
done
exit $status
