#!/usr/bin/env bash
# The release bundle in dist/: the x86-64 and aarch64 binaries of BUILD and CROSS_BUILD, stripped,
# each checked to be statically linked for its architecture, and their SHA256SUMS.
set -euo pipefail
build=${1:?usage: dist.sh BUILD_DIR CROSS_BUILD_DIR}
cross=${2:?usage: dist.sh BUILD_DIR CROSS_BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
dist="$root/dist"
mkdir -p "$dist"
rm -f "$dist/SHA256SUMS"
strip -o "$dist/pliv-helper-linux-x86_64" "$build/pliv-helper"
aarch64-linux-gnu-strip -o "$dist/pliv-helper-linux-aarch64" "$cross/pliv-helper"
for pair in "x86_64:x86-64" "aarch64:ARM aarch64"; do
  arch=${pair%%:*} machine=${pair#*:}
  binary="$dist/pliv-helper-linux-$arch"
  kind=$(file -b "$binary")
  if [[ $kind != *"$machine"*"statically linked"* || $kind == *"not stripped"* ]]; then
    echo "dist: $binary is not a stripped static $machine executable: $kind" >&2
    exit 1
  fi
  echo "dist: $(basename "$binary") $(stat -c %s "$binary") bytes"
done
(cd "$dist" && sha256sum pliv-helper-linux-x86_64 pliv-helper-linux-aarch64 > SHA256SUMS)
echo "dist: SHA256SUMS"
