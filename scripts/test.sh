#!/bin/bash
# Installs what is missing, builds, and runs every test: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, then a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vc_install_deps

status=0
run_build() { # name, cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVC_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$(vc_jobs)"
  (cd "$dir" && ctest --output-on-failure -j"$(vc_jobs)" --timeout 600) || status=1
}

echo "== normal build"
run_build build
echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan -DVC_SANITIZE=ON
if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzzers (short runs)"
  cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVC_FUZZ=ON -DVC_TESTS=OFF -DVC_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j"$(vc_jobs)"
  scripts/fuzz-run.sh build-fuzz 10 || status=1
fi
exit $status
