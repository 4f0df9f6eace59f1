#!/bin/bash
# Regenerates the named seeds of the birdfile and keyvaluestore fuzz targets.
# Usage: fuzz/make_store_seeds.sh BUILD_DIR   (BUILD_DIR holds tools/birdtool)
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bt="$build/tools/birdtool"
out="$root/fuzz/corpus/birdfile"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out" && mkdir -p "$out" "$root/fuzz/corpus/keyvaluestore"

# small firmware-like inputs
head -c 64 /dev/urandom >"$work/fw.bin"
head -c 24 /dev/urandom >"$work/ld.bin"
head -c 3 /dev/urandom >"$work/raw.bin"
fw="$work/fw.bin@0x1000"

"$bt" pack -o "$out/full" --build 1234 --version 2.12.0 --serial 40F5849A --model ABC12 \
  --loader "$work/ld.bin@0x20000000/2" --firmware "$fw/1" --serial-offsets 0x1010,0x1020 \
  --start-address 0x20000400
"$bt" pack -o "$out/descriptor_only" --build 7 --version 1.0
"$bt" pack -o "$out/encoded" --firmware "$fw" --encode 1,2,3,4
"$bt" pack -o "$out/upper_signature" --signature BIRD --firmware "$fw"
"$bt" pack -o "$out/count_mismatch" --block-count 9 --firmware "$fw"
"$bt" pack -o "$out/block_past_end" --firmware "$fw" --block-length 1=5000
"$bt" pack -o "$out/no_checksum" --no-checksum --raw-block "9/3:$work/raw.bin"
"$bt" pack -o "$out/six_bytes" --truncate 6
"$bt" pack -o "$out/cut_stream" --firmware "$fw" --truncate 30

# birdfile seeds: a 0 byte, then the file as stored; the payload_* seeds are a 1 byte, then
# the inflated payload of the same images (the fuzz target compresses it itself)
for f in "$out"/*; do
  case "${f##*/}" in file_* | payload_*) continue ;; esac
  python3 - "$f" "$out" <<'PY'
import os, sys, zlib
path, out = sys.argv[1], sys.argv[2]
name = os.path.basename(path)
data = open(path, 'rb').read()
open(os.path.join(out, 'file_' + name), 'wb').write(b'\x00' + data)
try:
    payload = zlib.decompress(data[6:])
    open(os.path.join(out, 'payload_' + name), 'wb').write(b'\x01' + payload)
except zlib.error:
    pass
PY
  rm "$f"
done

kv="$root/fuzz/corpus/keyvaluestore"
printf 'CREATED_TIME=Mon Dec 14 12:31:42 2026\nLATEST_DOWNLOAD=1234.bird\nUPDATED_TIME=Mon Dec 14 12:31:42 2026\n' >"$kv/history"
printf '  NAME =  some value  \nA=B=C\nA=\n#comment=1\n  #x=2\nnoequals\r\n' >"$kv/syntax"
printf 'HEX=0x1F\nINT=1234.bird\nD=1.5\nB=1\nE=' >"$kv/typed_no_newline"
