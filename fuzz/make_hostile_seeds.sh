#!/bin/bash
# Regenerates the named seeds of the fuzz targets for input from broken or hostile peers:
# the multi-packet value loop, discovery datagrams, the command line, the update server's
# query and catalog text, whole ISP exchanges and the HTTP reply cap. A crasher found later is kept beside
# these under a name that says what it was.
# Usage: fuzz/make_hostile_seeds.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# seed TARGET NAME HEX...: one file of the given bytes
seed() {
  local dir="$root/fuzz/corpus/$1" name=$2
  shift 2
  mkdir -p "$dir"
  printf '%s' "$*" | tr -d ' ' | xxd -r -p >"$dir/$name"
}
# text TARGET NAME SELECTOR-HEX TEXT: a selector byte, then the text as printf expands it
text() {
  local dir="$root/fuzz/corpus/$1" name=$2 selector=$3
  shift 3
  mkdir -p "$dir"
  { printf '%s' "$selector" | xxd -r -p; printf -- "$@"; } >"$dir/$name"
}
hex() { printf '%s' "$1" | xxd -p | tr -d '\n'; }

# the seeds are rewritten; kept crashers (other names) stay
for t in uei_bytes_loop discovery_reply command_line update_server_query isp_exchange upgrade_reply link_bytes server_numbers reply_cap; do
  rm -f "$root/fuzz/corpus/$t"/seed_*
done

# uei_bytes_loop: capacity byte, then (length, data) records for module 2, command 3,
# option 32, index 0; data = 03 20 00 chunk sequence
seed uei_bytes_loop seed_whole_name "1f 0b 03 20 00 $(hex 'bench-7') 00"
seed uei_bytes_loop seed_two_packets "3f 1c 03 20 00 $(hex 'abcdefghijklmnopqrstuvwx') 80 0a 03 20 00 $(hex 'yz0123') 01"
seed uei_bytes_loop seed_endless_empty "1f 04 03 20 00 80 04 03 20 00 81 04 03 20 00 82 04 03 20 00 83 04 03 20 00 84 04 03 20 00 85"
seed uei_bytes_loop seed_overflow "03 1c 03 20 00 $(hex 'abcdefghijklmnopqrstuvwx') 80"
seed uei_bytes_loop seed_error_reply "1f 04 03 20 80 0c"
seed uei_bytes_loop seed_wrong_sequence "3f 1c 03 20 00 $(hex 'abcdefghijklmnopqrstuvwx') 80 05 03 20 00 41 02 05 03 20 00 41 01"

# discovery_reply: source address, then the datagram
seed discovery_reply seed_device_reply "0a c8 00 01 02 04 c8 e1 01 d0 00 00 00 00 0f 21 0d 00 00 00"
seed discovery_reply seed_short_reply "0a c8 00 01 02 04 c8 e1 01 d0 00 00 00 00 0f 21"
seed discovery_reply seed_zero_serial "0a c8 00 01 02 04 c8 e1 00 00 00 00 00 00 0f 21 0d 00 00 00"
spec="06000000 01d00000 04000000 00000000 00000000 0d000000 7f000001 a1260000"
seed discovery_reply seed_offer "7f 00 00 01 $spec $(printf '00%.0s' $(seq 1 96))"
seed discovery_reply seed_offer_plain_tcp "7f 00 00 01 02000000 01d00000 04000000 00000000 00000000 0d000000 7f000001 a1260000 $(printf '00%.0s' $(seq 1 96))"
seed discovery_reply seed_beacon_text "0a c8 00 01 $(hex 'Vellicore2-Discovery')"

# command_line: arguments separated by zero bytes
cl() { local name=$1; shift; local out="" a; for a in "$@"; do out+="$(hex "$a")00"; done; seed command_line "$name" "${out%00}"; }
cl seed_discover -D -t TCPIP
cl seed_update -U -d 0000D001 -f image.bird -X 0x21
cl seed_recover -U -t RECOVER -s /dev/ttyUSB0 -b 57600
cl seed_router -D -r 0000D0F0 -t TCPIP
cl seed_get_build -G -d 40F5849A -v 3412 -u http://127.0.0.1:8080/cgi/u
cl seed_bad_values -d xyz -t NOPE -b -1 -X
cl seed_help --help

# update_server_query: selector 0 query, 1 catalog text, 2 number
text update_server_query seed_query_builds 00 'op=builds&sn=40F5849A&'
text update_server_query seed_query_fix 00 'brief=true&fp=00000001%%2000000002%%2000000003%%2000000004&op=fix&'
text update_server_query seed_query_broken_escape 00 'op=bird&bn=34%%1&'
text update_server_query seed_query_twice 00 'op=qu&op=hi&'
text update_server_query seed_catalog_image 01 'version=2.12.0\nmodel=VC-DAQ8\nlisted=no\n'
text update_server_query seed_catalog_comment 01 '# note\r\n=empty\nbuild=3412\r\n'
text update_server_query seed_number 02 '00012345'
text update_server_query seed_number_hex 02 'DEADBEEF'

# isp_exchange: selector (exchange), then the chip's bytes
text isp_exchange seed_sync_and_id 00 'Synchronized\r\nSynchronized\rOK\r\n14746\rOK\r\nN\r\n0\r\n1\r\n2\r\n3\r\n4\r\n'
text isp_exchange seed_sync_in_command_mode 00 '?\r\n1\r\nJ\r\n0\r\n637615927\r\nN\r\n0\r\n1\r\n2\r\n3\r\n4\r\n'
text isp_exchange seed_write_ok 01 'U 23130\r\n0\r\nA 0\r\n0\r\n0\r\nOK\r\n'
text isp_exchange seed_write_resend 01 'U 23130\r\n0\r\nA 0\r\n0\r\n0\r\nRESEND\r\nRESEND\r\nRESEND\r\n'
text isp_exchange seed_read 02 'R 268439552 4\r\n0\r\n$86%%&\r\n282\r\n'
text isp_exchange seed_part_and_version 03 'J\r\n0\r\n637615927\r\nK\r\n0\r\n2\r\n8\r\n'
text isp_exchange seed_junk_lines 00 '\r\n\r\n\r\n\0\0\0xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'

# upgrade_reply: selector (exchange), then (length, data) replies of command 0x5F
seed upgrade_reply seed_init "00 06 5f 00 00 00 04 00"
seed upgrade_reply seed_prepare "01 07 5f 03 00 01 00 00 40"
seed upgrade_reply seed_loader "02 06 5f 01 00 00 00 18 06 5f 01 00 00 00 18 06 5f 04 00 00 8e 0c"
seed upgrade_reply seed_firmware "03 06 5f 01 00 00 00 40 06 5f 04 00 00 1f 40 06 5f 05 00 00 00 00"
seed upgrade_reply seed_refusals "03 04 5f 81 0c 00 04 5f 84 0c 00 04 5f 85 0c 00"

# link_bytes: frames of a length byte and the bytes (packets: address, size, data)
seed link_bytes seed_one_packet "07 02 05 03 09 00 00 01"
seed link_bytes seed_two_frames "03 02 05 03 04 09 00 00 01"
seed link_bytes seed_junk_then_packet "05 03 ff 01 7f 00 05 02 03 03 09 00"
seed link_bytes seed_empty_frame "00 05 02 03 03 09 00"
seed link_bytes seed_heartbeat "04 02 02 00 05"

# server_numbers: selector (0 hexadecimal, 1 decimal, 2 automatic base), then the line
text server_numbers seed_serial 00 '0000ABCD'
text server_numbers seed_serial_cr 00 '40F5849A\r'
text server_numbers seed_build 01 '3412'
text server_numbers seed_build_hex 02 '0x20'
text server_numbers seed_build_octal 02 '0777'
text server_numbers seed_negative 00 '-1'
text server_numbers seed_too_big 01 '99999999999'

# reply_cap: chunk-length records of three bytes (the cap is 64 MiB = 4 x ffffff + 4)
seed reply_cap seed_small_chunks "00 00 10 00 40 00 00 00 00 00 00 01"
seed reply_cap seed_exactly_the_cap "ff ff ff ff ff ff ff ff ff ff ff ff 00 00 04"
seed reply_cap seed_one_byte_over "ff ff ff ff ff ff ff ff ff ff ff ff 00 00 05"
seed reply_cap seed_over_then_more "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 00 00 08"
