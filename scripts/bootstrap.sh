#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need, when missing, and
# the pinned npm packages of the API tools. Fast when everything is already there: it only asks
# dpkg and compares lock files.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang lld libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libre2-dev libgtest-dev libbenchmark-dev
  libzstd-dev zlib1g-dev nettle-dev zstd
  ripgrep curl file procps iproute2 python3 python3-yaml strace
)
[ "${BOOTSTRAP_BENCH:-0}" = 1 ] && packages+=(wrk nginx-light hyperfine)

# One dpkg query for all; a package may be listed once per installed architecture (multiarch).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
            awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${BOOTSTRAP_NODE:-0}" = 1 ] || exit 0

# The API description's lint and the TypeScript client (make test) need Node.js 20.19 or later
# and npm; their npm packages are pinned by the lock files and installed with `npm ci` when the
# lock file changed since the last install.
if ! command -v npm >/dev/null ||
   ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null; then
  echo "bootstrap: Node.js 20.19 or later and npm are needed (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
for dir in api; do
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"; then
    echo "bootstrap: npm ci in $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
  fi
done
