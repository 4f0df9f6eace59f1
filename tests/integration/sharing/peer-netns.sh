#!/bin/bash
# Runs a command in a further network namespace that takes the veth end vc1
# (10.200.0.2/24) over from the calling one, so the two ends of the pair sit
# in different namespaces. The caller's namespace keeps vc0. Usage:
#   peer-netns.sh COMMAND [ARGS...]
set -euo pipefail
unshare -n -- bash -c '
  for i in $(seq 200); do ip link show vc1 >/dev/null 2>&1 && break; sleep 0.02; done
  ip link set lo up
  ip addr add 10.200.0.2/24 dev vc1
  ip link set vc1 up
  ip route add 224.0.0.0/4 dev vc1
  exec "$@"' peer "$@" &
pid=$!
# hand vc1 over once the child has its own namespace
for i in $(seq 200); do
  [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.01
done
ip link set vc1 netns "$pid"
wait "$pid"
