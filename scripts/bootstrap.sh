#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need, when missing.
# Fast when everything is already there: it only asks dpkg.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang lld libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libre2-dev libvterm-dev libgtest-dev libbenchmark-dev
  ripgrep curl file procps iproute2 python3
)
[ "${BOOTSTRAP_BENCH:-0}" = 1 ] && packages+=(wrk nginx-light hyperfine)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
