#!/bin/bash
# Installs the Debian packages the project needs that are not installed yet.
# Sourced by the other scripts; needs root (or sudo) when something is missing.
# What the build and the demo need (scripts/demo.sh installs only these) ...
VC_DEMO_PACKAGES=(
  build-essential cmake pkg-config git
  libusb-1.0-0-dev libhidapi-dev libcurl4-openssl-dev zlib1g-dev libzmq3-dev libczmq-dev
  libsodium-dev
  libgtest-dev libgmock-dev googletest
  lighttpd lighttpd-mod-openssl libfcgi-dev libfcgi0ldbl openssl minisign libcpp-httplib-dev
  libumockdev-dev umockdev
  socat iproute2 util-linux procps groff man-db nlohmann-json3-dev
  ccache mold jq
)
# ... and what only the tests, the fuzzers and the benchmarks use: the peers and tools they
# run for real, the fuzzers' compiler, the package checker and the Ansible hosts.
VC_TEST_PACKAGES=(
  libbenchmark-dev clang libclang-rt-14-dev clang-format
  lpc21isp imx-usb-loader faketime libfaketime ansible-core ansible-lint openssh-server time
  lintian
)
VC_PACKAGES=("${VC_DEMO_PACKAGES[@]}" "${VC_TEST_PACKAGES[@]}")

# Runs one step with its output in the log; one line on the terminal, and on failure the
# log's name and its last lines.
vc_deps_step() {
  local what=$1 log=$2
  shift 2
  echo "deps: $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "deps: $what failed; the whole output is in $log:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
}

# vc_install_deps [demo]: every package, or with "demo" only those of VC_DEMO_PACKAGES.
vc_install_deps() {
  local missing=() wanted=("${VC_PACKAGES[@]}")
  [ "${1:-}" = demo ] && wanted=("${VC_DEMO_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" != 0 ] && sudo=sudo
  local log="${VC_DEPS_LOG:-${TMPDIR:-/tmp}/vellicore-deps.log}"
  : >"$log"
  export DEBIAN_FRONTEND=noninteractive
  vc_deps_step "updating the package lists" "$log" $sudo apt-get update -q || return 1
  vc_deps_step "installing ${missing[*]}" "$log" \
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
}

vc_jobs() { nproc 2>/dev/null || echo 2; }
