#!/bin/bash
# Runs every built fuzz target for a short while on its committed corpus.
# Usage: scripts/fuzz-run.sh BUILD_DIR SECONDS_PER_TARGET
set -uo pipefail
build=${1:-build-fuzz}
secs=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
for bin in "$build"/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  seeds="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  echo "fuzz $name (${secs}s)"
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" \
       >"$work.log" 2>&1; then
    echo "fuzz $name FAILED"; tail -40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
