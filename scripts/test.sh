#!/bin/bash
# Installs what is missing, checks the C++ layout, builds, and runs every test: a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the
# concurrency tests, then a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every step's wall time, printed as a table at the end of the run (and on the way out when a
# step stops the script), so that a slow step shows where it is.
steps=()
step_start=0
step_name=""
step_begin() { step_end; step_name=$1; step_start=$(date +%s); }
step_end() {
  [ -n "$step_name" ] && steps+=("$step_name|$(($(date +%s) - step_start))")
  step_name=""
}
step_table() {
  step_end
  local total=0 row name secs
  echo "== time per step"
  for row in "${steps[@]}"; do
    name=${row%|*} secs=${row##*|} total=$((total + secs))
    printf '  %-44s %4d min %02d s\n' "$name" $((secs / 60)) $((secs % 60))
  done
  printf '  %-44s %4d min %02d s\n' "total ($(vc_jobs) cores)" $((total / 60)) $((total % 60))
}
trap step_table EXIT

step_begin "install missing packages"
. scripts/deps.sh
vc_install_deps

status=0
passed=0
failed=0
failures=() # "step: test" of every failed test, repeated at the end where a log's tail shows it
details=() # pairs: "step: test", what it printed where it failed
failed_tests() { sed -n '/The following tests FAILED:/,$p' "$1" | sed -nE 's/^[[:space:]]+[0-9]+ - (.*)$/\1/p'; }
failure_lines() { # build dir, test name: the lines around its assertions in ctest's last log
  awk -v t="$2" '
    /^[0-9]+\/[0-9]+ Testing: / { on = ($3 == t) }
    on && /Failure$|FAILED|Sanitizer|^WARNING: ThreadSanitizer/ { left = 8 }
    on && left > 0 { print; left--; if (++n >= 40) exit }' \
    "$1/Testing/Temporary/LastTest.log" 2>/dev/null || true
}
run_build() { # name, cmake options...; BUILD_TARGETS and TEST_LABEL (ctest -L) narrow it
  local dir=$1; shift
  step_begin "$dir: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVC_BENCH=OFF "$@" >/dev/null
  # shellcheck disable=SC2086 # BUILD_TARGETS is a list of target names
  cmake --build "$dir" -j"$(vc_jobs)" ${BUILD_TARGETS:+--target $BUILD_TARGETS} ||
    { status=1; failed=$((failed + 1)); failures+=("$dir: the build"); return; }
  local log
  log=$(mktemp)
  step_begin "$dir: tests"
  local first=0
  (cd "$dir" && ctest --output-on-failure -j"$(vc_jobs)" --timeout 600 \
    ${TEST_LABEL:+-L "^$TEST_LABEL\$"}) | tee "$log" || first=1
  # "N% tests passed, F tests failed out of T"
  local line total name
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    status=1 failed=$((failed + 1)) failures+=("$dir: ctest ended without its summary")
    rm -f "$log"
    return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  local bad=0 alone
  # ctest lists them as "<tab>NNN - name (Failed)" after "The following tests FAILED:"
  while read -r name; do
    failures+=("$dir: $name")
    bad=$((bad + 1))
    # what it said where it failed (gtest's "Failure" lines and what follows them), kept for
    # the end of the run where a log's tail shows it
    details+=("$dir: ${name% (*}" "$(failure_lines "$dir" "${name% (*}")")
  done < <(failed_tests "$log")
  if [ $first -ne 0 ]; then
    status=1
    # Each failing test once more, alone, to tell at the end whether it fails by itself or
    # only beside the others' load; it fails the run either way.
    echo "== $dir: the failing tests once more, one at a time"
    if (cd "$dir" && ctest --rerun-failed --output-on-failure -j1 --timeout 600) >"$log" 2>&1; then
      alone="passed when run alone"
    else
      alone="failed again when run alone"
    fi
    tail -n 3 "$log"
    failures+=("$dir: the failing tests $alone")
  fi
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  rm -f "$log"
}

# Every C++ file as .clang-format lays it out; a file that differs fails the run (fix with
# clang-format -i FILE).
echo "== format"
step_begin "format"
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
  status=1
  failed=$((failed + 1))
  failures+=("format: files not laid out as .clang-format says (see above)")
fi
echo "== normal build"
run_build build
echo "== sanitizer build (ASan + UBSan)"
# The sanitizer builds compile at -O1 with line tables only (-g1): their reports need no more,
# and a sanitized file compiles about twice as fast as at -O2 with full debug information.
sanitizer_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan -DVC_SANITIZE=ON "${sanitizer_flags[@]}"
# ThreadSanitizer: only the tests labelled "concurrency" (every unit test whose suite or name
# contains "Stress" or "Concurrency", and the integration tests declared with the label, such
# as the fleet update: workers on threads of one Updater; see tests/CMakeLists.txt) and only
# the programs they need (the target vc_concurrency_tests). Keeps this step to a few minutes.
# The Debian libraries are not built with it: scripts/tsan.supp says what is left to them.
echo "== thread sanitizer build (concurrency tests)"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  BUILD_TARGETS=vc_concurrency_tests TEST_LABEL=concurrency \
  run_build build-tsan -DVC_TSAN=ON "${sanitizer_flags[@]}"
echo "== fuzzers (short runs)"
step_begin "build-fuzz: configure and build"
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVC_FUZZ=ON -DVC_TESTS=OFF -DVC_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(vc_jobs)"
step_begin "build-fuzz: short runs"
if scripts/fuzz-run.sh build-fuzz 10; then :; else
  status=1
  failed=$((failed + 1))
  failures+=("build-fuzz: a fuzzer found something (see above)")
fi
[ $status -ne 0 ] && [ $failed -eq 0 ] && failed=1
step_table
trap - EXIT
for ((i = 0; i < ${#details[@]}; i += 2)); do
  echo "== what it printed where it failed: ${details[i]}"
  printf '%s\n' "${details[i + 1]}"
done
[ ${#failures[@]} -gt 0 ] && printf 'failed: %s\n' "${failures[@]}"
echo "tests: $passed passed, $failed failed"
exit $status
