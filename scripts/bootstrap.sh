#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need, when missing.
# Fast when everything is already there: it only asks dpkg.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang lld libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libre2-dev libgtest-dev libbenchmark-dev
  ripgrep curl file procps iproute2 python3
)
# The aarch64 build: Debian's cross compiler, the emulator its tests run under, and the arm64
# variants (multiarch) of the libraries the build links.
packages+=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static
  libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 libre2-dev:arm64
  libvterm-dev:arm64 nettle-dev:arm64 libzstd-dev:arm64 zlib1g-dev:arm64
)
[ "${BOOTSTRAP_BENCH:-0}" = 1 ] && packages+=(wrk nginx-light hyperfine)

# PACKAGE is installed for this machine's architecture (or for all), PACKAGE:ARCH for ARCH.
# A plain name also matches the other architectures' instances, so each line is checked.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$native
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -qE "^($arch|all) install ok installed$"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
