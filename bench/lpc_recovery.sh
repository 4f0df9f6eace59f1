#!/bin/bash
# LPC recovery of a 64 KiB image: the Updater (-U -t RECOVER with a BIRD file encoded against
# the chip's fingerprint) against lpc21isp writing the same image, each into a fresh simulated
# LPC17xx bootloader at 115200 baud. Prints both wall times and their ratio.
# Usage: bench/lpc_recovery.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

head -c 65536 /dev/urandom > "$work/img.bin"
# vector checksum as a linker leaves it, so lpc21isp writes the image unchanged
python3 - "$work/img.bin" <<'PY'
import struct, sys
p = sys.argv[1]; b = bytearray(open(p, 'rb').read())
w = struct.unpack('<7I', b[:28]); struct.pack_into('<I', b, 28, (-sum(w)) & 0xFFFFFFFF)
open(p, 'wb').write(b)
PY
printf '\0\0\0\0' > "$work/end.bin"
"$build/tools/birdtool" pack -o "$work/rec.bird" --build 1 --version 1.0.0 --model LPCX \
  --firmware "$work/img.bin@0" --firmware "$work/end.bin@0" --encode 1,2,3,4 >/dev/null

sim_start() {
  cat > "$work/sim.conf" <<CONF
[sim]
control = $work/ctl
[lpc_isp]
name = lpc
pty = $work/lpc.tty
uid = 1 2 3 4
dump = $work/flash.bin
CONF
  "$build/sim/vellicore-sim" "$work/sim.conf" > "$work/sim.out" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -e "$work/lpc.tty" ] && grep -q ready "$work/sim.out" && break; sleep 0.05; done
}
sim_stop() { kill "$sim"; wait "$sim" 2>/dev/null || true; }
now_ms() { date +%s%3N; }
check_flash() {
  cmp -s -n 65536 "$work/flash.bin" "$work/img.bin" || { echo "flash does not hold the image ($1)"; exit 1; }
}

total_u=0; total_l=0
for r in $(seq "$runs"); do
  sim_start
  t0=$(now_ms)
  "$build/Updater" -i "$work" -U -t RECOVER -s "$work/lpc.tty" -f "$work/rec.bird" >/dev/null 2>&1
  t1=$(now_ms)
  sim_stop; check_flash Updater

  sim_start
  t2=$(now_ms)
  lpc21isp -bin "$work/img.bin" "$work/lpc.tty" 115200 14746 >/dev/null 2>&1
  t3=$(now_ms)
  sim_stop; check_flash lpc21isp

  printf 'run %d: Updater %5d ms   lpc21isp %5d ms\n' "$r" $((t1 - t0)) $((t3 - t2))
  total_u=$((total_u + t1 - t0)); total_l=$((total_l + t3 - t2))
done
awk -v u="$total_u" -v l="$total_l" -v n="$runs" 'BEGIN {
  printf "mean: Updater %.0f ms, lpc21isp %.0f ms, ratio Updater/lpc21isp %.2f\n", u/n, l/n, u/l }'
