#!/bin/bash
# Installs what is missing, builds, and runs the tool's main job on the built-in demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vc_install_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(vc_jobs)"
if [ -x scripts/demo-run.sh ]; then
  exec scripts/demo-run.sh build
fi
# Until the simulated devices and the update server exist: the version line and the usage.
build/Updater -h || true
