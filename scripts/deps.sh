#!/bin/bash
# Installs the Debian packages the project needs that are not installed yet.
# Sourced by the other scripts; needs root (or sudo) when something is missing.
VC_PACKAGES=(
  build-essential cmake pkg-config git
  libusb-1.0-0-dev libhidapi-dev libcurl4-openssl-dev zlib1g-dev libzmq3-dev libczmq-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  lighttpd libcpp-httplib-dev libumockdev-dev umockdev lpc21isp imx-usb-loader socat
  iproute2 util-linux procps groff man-db
)

vc_install_deps() {
  local missing=()
  for p in "${VC_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" != 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

vc_jobs() { nproc 2>/dev/null || echo 2; }
