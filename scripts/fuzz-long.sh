#!/bin/bash
# Runs every fuzz target for MINUTES minutes under AddressSanitizer and
# UndefinedBehaviorSanitizer, one after the other, on its committed seeds, and prints a
# table: target, executions, findings, processor seconds. A target stops at its first
# finding; the input is kept in fuzz/findings/ (turn it into a named regression input under
# fuzz/corpus/<target>/ once fixed). Builds the targets with clang first when BUILD_DIR has
# none. Names after BUILD_DIR narrow the run to those targets (to share them out between
# machines or cores).
# Usage: scripts/fuzz-long.sh MINUTES [BUILD_DIR [TARGET...]]
set -uo pipefail
minutes=${1:?usage: scripts/fuzz-long.sh MINUTES [BUILD_DIR]}
build=${2:-build-fuzz}
shift $(($# < 2 ? $# : 2))
only=" $* "
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! ls "$build"/fuzz/fuzz_* >/dev/null 2>&1; then
  cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVC_FUZZ=ON -DVC_TESTS=OFF -DVC_BENCH=OFF >/dev/null || exit 1
  cmake --build "$build" -j2 >/dev/null || exit 1
fi
findings_dir="$root/fuzz/findings"
mkdir -p "$findings_dir"
status=0
rows=()
for bin in "$build"/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  [ "$only" != "  " ] && [[ $only != *" $name "* ]] && continue
  work=$(mktemp -d)
  log=$(mktemp)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "fuzz $name (${minutes} min)" >&2
  # the processor time it had: shared cores or a low priority give a target fewer runs
  TIMEFORMAT='%U %S'
  { time "$bin" -max_total_time=$((minutes * 60)) -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings_dir/$name-" "$work" "${seeds[@]}" \
    >"$log" 2>&1; } 2>"$log.time"
  rc=$?
  cpu=$(awk '{printf "%.0f", $1 + $2}' "$log.time" 2>/dev/null)
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  found=0
  if [ $rc -ne 0 ]; then
    found=1
    status=1
    echo "fuzz $name: finding" >&2
    grep -E '^(==[0-9]+==|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -5 >&2
  fi
  rows+=("$(printf '%-24s %14s %9s %8s' "$name" "${execs:-?}" "$found" "${cpu:-?}")")
  rm -rf "$work" "$log" "$log.time"
done
printf '%-24s %14s %9s %8s\n' target executions findings cpu_s
printf '%s\n' "${rows[@]}"
exit $status
