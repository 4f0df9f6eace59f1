#!/bin/bash
# Regenerates the named seeds of the stream_packet fuzz target: records of address, length
# and data bytes, one stream packet of each kind (and the shapes that are no sample).
# Usage: fuzz/make_stream_seeds.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/fuzz/corpus/stream_packet"
rm -rf "$out" && mkdir -p "$out"

# seed NAME HEX...: one file of the given bytes
seed() {
  local name=$1
  shift
  printf '%s' "$*" | tr -d ' ' | xxd -r -p >"$out/$name"
}

ts="00000000 00000001" # time stamp, high word first
# command 3, option 27, index 0 with the stream bit, then the kind
seed byte_sample           "02 0e 03 1b 40 01 $ts 2a 00"
seed short_sample          "02 0f 03 1b 40 02 $ts 01 02 00"
seed int_sample            "02 11 03 1b 40 03 $ts 01 02 03 04 00"
seed byte_subindex_sample  "02 0f 03 1b 40 05 07 $ts 2a 00"
seed short_subindex_sample "02 10 03 16 41 06 ff $ts 01 02 00"
seed int_subindex_sample   "02 12 03 05 41 07 01 $ts 01 02 03 04 00"
# a bytes stream in two packets, sequence 0x80 then 0x01
seed bytes_two_packets     "02 1c 03 1b 40 04 $(printf '%02x' $(seq 1 23)) 80 02 06 03 1b 40 04 18 01"
# wrong length, wrong sequence byte, another module, then a plain reply
seed wrong_length          "02 12 03 1b 40 03 $ts 01 02 03 04 ee 00"
seed wrong_sequence        "02 11 03 1b 40 03 $ts 01 02 03 04 05"
seed other_module_and_uei  "04 11 08 02 40 03 $ts 00 00 00 09 00 02 07 03 09 00 00 00 a0 01"
