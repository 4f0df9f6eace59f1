#!/bin/bash
# Makes the seed corpora of the minisign parsers' fuzz targets with birdtool and minisign:
# public keys (file and bare line), an unprotected and a protected secret key, and signatures
# (birdtool's prehashed one, minisign's legacy one, minisign's default trusted comment).
# Usage: fuzz/make_minisign_seeds.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
birdtool=$build/tools/birdtool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
keys=$here/corpus/minisign_key sigs=$here/corpus/minisign_signature
mkdir -p "$keys" "$sigs"

head -c 5000 /dev/urandom >"$work/fw.bin"
"$birdtool" pack -o "$work/3412.bird" --build 3412 --version 3.1.4 --model VC-DAQ8 \
  --firmware "$work/fw.bin@0x10000"
"$birdtool" keygen -p "$keys/birdtool-public" -s "$work/u.key" --unprotected --force >/dev/null
printf 'seed\n' | "$birdtool" keygen -p "$work/p.pub" -s "$work/p.key" >/dev/null
minisign -G -W -p "$keys/minisign-public" -s "$work/m.key" -f >/dev/null
sed -n 2p "$keys/minisign-public" >"$keys/bare-line"
cp "$work/u.key" "$keys/unprotected-secret"
cp "$work/p.key" "$keys/protected-secret"
"$birdtool" sign -s "$work/u.key" -x "$sigs/birdtool-prehashed" "$work/3412.bird" >/dev/null
minisign -S -l -s "$work/m.key" -m "$work/3412.bird" -x "$sigs/minisign-legacy" \
  -t "build=3412 model=VC-DAQ8" >/dev/null
minisign -S -s "$work/m.key" -m "$work/3412.bird" -x "$sigs/minisign-default-comment" >/dev/null
chmod 644 "$keys"/* "$sigs"/*
