#!/bin/bash
# Installs what is missing, builds the programs the demo runs, and runs the tool's main job on
# the built-in demo (scripts/demo-run.sh). The build prints one line per program; the
# compiler's output goes to a log, named when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vc_install_deps demo

# The demo's programs, built in the tree the test command builds too (same settings), so a
# later scripts/test.sh compiles none of them again.
build=build
targets=(Updater vellicore-sim birdtool update-server vellicore-usb-harness)
log=$(mktemp "${TMPDIR:-/tmp}/vellicore-demo-build.XXXXXX")
fail() {
  echo "demo: $1 failed; the compiler's output is in $log; its end:" >&2
  tail -n 25 "$log" >&2
  exit 1
}
# Two demos at once would build in one tree: the second says so and stops.
mkdir -p "$build"
exec 9>"$build/.demo.lock"
if ! flock -n 9; then
  echo "demo: another demo is building in $build (lock $build/.demo.lock is held); wait for it" >&2
  exit 1
fi
started=$(date +%s)
printf 'build: configuring %s ... ' "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVC_BENCH=OFF >>"$log" 2>&1 ||
  { echo; fail "configuring"; }
echo done
n=0
for t in "${targets[@]}"; do
  n=$((n + 1))
  t0=$(date +%s)
  printf 'build: %s (%d of %d) ... ' "$t" "$n" "${#targets[@]}"
  cmake --build "$build" -j"$(vc_jobs)" --target "$t" >>"$log" 2>&1 || { echo; fail "building $t"; }
  echo "done ($(($(date +%s) - t0)) s)"
done
echo "build: finished in $(($(date +%s) - started)) s (the compiler's output: $log)"
flock -u 9
exec 9>&-
exec scripts/demo-run.sh "$build"
