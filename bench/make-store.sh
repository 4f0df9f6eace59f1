#!/bin/bash
# Makes an updater store of COUNT devices under DIR (DIR/updater/SSSSSSSS/.settings, as the
# tool leaves a device it downloaded for), for timing the commands that read one device of a
# large store. Serial numbers run from 10000000 up; with BIRD, the first device (10000000)
# also holds that image as build 1234 (1234.bird), for -L to list.
#
#   bench/make-store.sh DIR COUNT [BIRD]
# Writes with shell built-ins, so 10,000 devices take seconds, not minutes.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 DIR COUNT [BIRD]" >&2
  exit 2
fi
dir=$1/updater count=$2 bird=${3:-}
mkdir -p "$dir"
now=$(date '+%a %b %e %H:%M:%S %Y')
dirs=()
for ((i = 0; i < count; i++)); do
  printf -v serial '%08X' $((0x10000000 + i))
  dirs+=("$dir/$serial")
done
# one mkdir for all: a process per device would take minutes on a busy machine
printf '%s\0' "${dirs[@]}" | xargs -0 mkdir -p
for ((i = 0; i < count; i++)); do
  printf -v serial '%08X' $((0x10000000 + i))
  printf 'CREATED_TIME=%s\nLAST_DOWNLOAD_DATE=%s\nLATEST_DOWNLOAD=1234.bird\nUPDATED_TIME=%s\n' \
    "$now" "$now" "$now" > "$dir/$serial/.settings"
done
if [ -n "$bird" ]; then
  cp "$bird" "$dir/10000000/1234.bird"
fi
