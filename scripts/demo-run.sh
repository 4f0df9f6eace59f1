#!/bin/bash
# The demo: simulated Vellicore devices and the reference update server in a private network
# namespace, then the tool's main job on them: discovery, the server's build list, a
# download with an update, the stored builds, and discovery again showing the new build; then
# one discovery of every transport, a build signed with a key made on the spot, published and
# downloaded with its signature checked, a fleet update of every module of one model with
# its JSON result, and a device's history. No hardware, nothing leaves the namespace.
#
#   scripts/demo-run.sh [BUILD_DIR]        (BUILD_DIR defaults to build; needs root)
#
# What runs:
#   - vellicore-sim with one device on emulated USB (through vellicore-usb-harness), and a
#     second one with four devices on TCP/IP (three of the USB device's model) and a router
#     (TCP/IP) with one device on its I2C bus; all run build 1200 (2.15.3);
#   - the update server under lighttpd on 127.0.0.1:8080 with builds 1200 and 1300 (2.16.0)
#     published, 1300 current;
#   - a fresh store directory for the Updater (-i), so earlier runs change nothing.
# VC_DEMO_KEEP=1 keeps the working directory (harness and server logs, store) afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The update server's address inside the namespace.
port=8080
url="http://127.0.0.1:$port/cgi/u"

# Devices: serial number, module address, model code (the images carry the model's name).
usb_serial=00C0FFEE usb_model=13 usb_product=0x000D usb_model_name=VC-DAQ8
tcp_serial=00C0FFE1 tcp_model=17
router_serial=00C0FFE0
bus_serial=00C0FFB1
rack_serials=(00C0FFD1 00C0FFD2 00C0FFD3) # three more of the model on TCP/IP, for the fleet

# --- the steps the newcomer sees (run as the harness's child, so USB is emulated) --------
if [ "${1:-}" = --steps ]; then
  work=$2
  exec 1>&3 3>&- # the demo's own output (the harness and simulator talk to /dev/null)
  bold='' plain=''
  if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
  step() { # prints the command, then runs it; a failing command does not end the demo
    printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"
    "$@" || printf '(exit status %d)\n' "$?"
  }
  step_sh() { # the same for a command line with a redirection, given as one string
    printf '\n%s$ %s%s\n' "$bold" "$1" "$plain"
    bash -c "$1" 2>&1 || printf '(exit status %d)\n' "$?"
  }
  cd "$work"
  export PATH="$work/bin:$PATH"
  step Updater -i store -D
  step Updater -i store -D -t TCPIP
  step Updater -i store -D -r "$router_serial"
  step Updater -i store -u "$url" -B -d "$usb_serial"
  step Updater -i store -u "$url" -G -U -d "$usb_serial"
  step Updater -i store -L -d "$usb_serial"
  step Updater -i store -D
  # the whole job: every device at once, a signed build, a fleet update, its record
  step Updater -i store -D --all
  step birdtool keygen --unprotected -p keys/demo.pub -s demo.key
  step birdtool sign -s demo.key images/1400.bird
  step update-server publish catalog images/1400.bird --current --device "$usb_serial"
  step Updater -i store -u "$url" --trusted-keys-dir keys -G -d "$usb_serial"
  step_sh "Updater -i store -u $url --trusted-keys-dir keys --all --model VC-DAQ8 -G -U --jobs 4 --json >fleet.json"
  step_sh "jq -c '.results[] | {serial, build_before, build_after, verified, ok}' fleet.json"
  step Updater -i store --history -d "$usb_serial"
  printf '\nOn real devices: see the README, "Troubleshooting" (udev rules), "Signing your firmware"'
  printf ' (trusted keys) and "Scripting" (long options, the configuration file).\n'
  exit 0
fi

# --- set-up ---------------------------------------------------------------------------------
build=$(realpath "${1:-$here/build}")
for f in Updater sim/vellicore-sim tools/birdtool update-server/update-server \
         tests/support/usb/vellicore-usb-harness; do
  [ -x "$build/$f" ] || { echo "demo: $build/$f is missing; build first (scripts/demo.sh)" >&2; exit 1; }
done
if [ "${VC_IN_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" "$0" "$build"
fi

work=$(mktemp -d /tmp/vellicore-demo.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  "$here/scripts/update-server-run.sh" stop "$work/server" || true
  if [ "${VC_DEMO_KEEP:-}" = 1 ]; then echo "demo: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/images" "$work/server" "$work/store"
ln -s "$build/Updater" "$work/bin/Updater"
ln -s "$build/tools/birdtool" "$work/bin/birdtool"
ln -s "$build/update-server/update-server" "$work/bin/update-server"
mkdir -p "$work/keys"

# firmware images: a loader, and firmware whose identity record says what it is
# (the simulator reports the build and version of the record after a reboot); random
# filler, since images whose payload compresses too well are refused as suspicious
image() { # BUILD VERSION MODEL OUT
  local fw="$work/images/fw-$1.bin" loader="$work/images/loader.bin"
  { printf 'VCFWINFO%-16s%-16s' "$1" "$2"; head -c 24 /dev/zero
    printf '\0\0\0\0'                           # serial number, patched per device (0x10040)
    head -c 16316 /dev/urandom; } >"$fw"
  head -c 2048 /dev/urandom >"$loader"
  "$build/tools/birdtool" pack -o "$4" --build "$1" --version "$2" --model "$3" \
    --loader "$loader@0x20000000" --firmware "$fw@0x10000" --serial-offsets 0x10040,0 >/dev/null
}
image 1200 2.15.3 "$usb_model_name" "$work/images/1200.bird"
image 1300 2.16.0 "$usb_model_name" "$work/images/1300.bird"
image 1400 2.17.0 "$usb_model_name" "$work/images/1400.bird" # signed and published by a step

# update server: both builds published, 1300 current for the model, the devices known
catalog="$work/catalog"
"$build/update-server/update-server" publish "$catalog" "$work/images/1200.bird" >/dev/null
"$build/update-server/update-server" publish "$catalog" "$work/images/1300.bird" --current \
  --device "$usb_serial" >/dev/null
for s in "${rack_serials[@]}"; do
  "$build/update-server/update-server" device "$catalog" "$s" "$usb_model_name" >/dev/null
done
"$here/scripts/update-server-run.sh" start "$build/update-server/update-server" "$catalog" \
  "$port" "$work/server"

# simulated devices, in two simulators: the network one (a device and a router on TCP/IP,
# answering discovery) and the one behind the emulated USB device, which the harness starts
# and which stays out of TCP/IP discovery (its device is reached over USB only)
cat >"$work/net.conf" <<EOF
[device]
serial = $tcp_serial
address = 6
model = $tcp_model
firmware = 2.15.3
build = 1200
name = Oven probe
tcp = 0
tcp_address = 10.200.0.1

$(for i in "${!rack_serials[@]}"; do printf '[device]\nserial = %s\naddress = %d\nmodel = %d\nfirmware = 2.15.3\nbuild = 1200\nname = Rack DAQ %d\ntcp = 0\ntcp_address = 10.200.0.1\n\n' "${rack_serials[$i]}" $((16 + 2 * i)) "$usb_model" $((i + 1)); done)
[device]
serial = $router_serial
address = 2
model = 5
firmware = 2.15.3
build = 1200
name = Rack router
tcp = 0
tcp_address = 10.200.0.1

[device]
serial = $bus_serial
address = 8
model = 18
firmware = 2.15.3
build = 1200
router = $router_serial
EOF
cat >"$work/usb.conf" <<EOF
[sim]
discovery = no

[device]
serial = $usb_serial
address = 4
model = $usb_model
firmware = 2.15.3
build = 1200
name = Bench DAQ
tcp = 0
EOF
"$build/sim/vellicore-sim" --status "$work/net.status" --control "$work/net.ctl" \
  "$work/net.conf" >"$work/net-sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -qx ready "$work/net.status" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/net-sim.log" >&2; exit 1; }
  sleep 0.05
done

echo "Demo: simulated devices $usb_serial (USB), $tcp_serial and ${rack_serials[*]} (TCP/IP)," \
     "$router_serial (router, TCP/IP) with $bus_serial on its I2C bus; update server at $url" \
     "with build 1300 (2.16.0) current; build 1400 (2.17.0) is signed and published on the way."
"$build/tests/support/usb/vellicore-usb-harness" --sim "$work/usb.conf" \
  --device "serial=$usb_serial,product=$usb_product,sim=$usb_serial" \
  -- "$here/scripts/demo-run.sh" --steps "$work" 3>&1 >"$work/harness.log"
