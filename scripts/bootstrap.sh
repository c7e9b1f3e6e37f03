#!/usr/bin/env bash
# Installs the Debian packages that building and running the helper need, when missing; with
# BOOTSTRAP_TEST=1 also what the test suites, sanitizers and fuzz targets need, with
# BOOTSTRAP_AARCH64=1 the aarch64 cross build, with BOOTSTRAP_BENCH=1 the benchmark tools, and
# with BOOTSTRAP_NODE=1 the pinned npm packages of the API tools. Fast when everything is
# already there: it only asks dpkg and compares lock files.
set -euo pipefail

# Building and running (the configure step reads the test tree, hence gtest and python3; the
# helper starts rg for searches).
packages=(
  cmake ninja-build g++
  libboost1.81-dev libboost-json1.81-dev libre2-dev libvterm-dev libzstd-dev zlib1g-dev nettle-dev
  libgtest-dev python3 ripgrep
)
[ "${BOOTSTRAP_TEST:-0}" = 1 ] && packages+=(
  clang lld libclang-rt-14-dev libbenchmark-dev
  zstd curl file procps iproute2 python3-yaml strace
)
# The aarch64 build: Debian's cross compiler, the emulator its tests run under, and the arm64
# variants (multiarch) of the libraries the build links.
[ "${BOOTSTRAP_AARCH64:-0}" = 1 ] && packages+=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static
  libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 libre2-dev:arm64
  libvterm-dev:arm64 nettle-dev:arm64 libzstd-dev:arm64 zlib1g-dev:arm64
)
[ "${BOOTSTRAP_BENCH:-0}" = 1 ] && packages+=(wrk nginx-light hyperfine)

# One dpkg query for all; a package is listed once per installed architecture (multiarch), as
# NAME:ARCH. A plain name in the list needs this machine's architecture (or "all"), NAME:ARCH
# that architecture.
native=$(dpkg --print-architecture)
installed=$(dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "${packages[@]}" 2>/dev/null |
            awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  case $p in
    *:*) grep -qxF "$p" <<<"$installed" || missing+=("$p") ;;
    *) grep -qxF -e "$p:$native" -e "$p:all" <<<"$installed" || missing+=("$p") ;;
  esac
done
if [ ${#missing[@]} -gt 0 ]; then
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
fi

[ "${BOOTSTRAP_NODE:-0}" = 1 ] || exit 0

# The API description's lint, its check through Stoplight Prism (api/prism: large, so installed
# once per checkout and kept) and the TypeScript client (make test) need Node.js 20.19 or later
# and npm; their npm packages are pinned by the lock files and installed with `npm ci` when the
# lock file changed since the last install.
if ! command -v npm >/dev/null ||
   ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null; then
  echo "bootstrap: Node.js 20.19 or later and npm are needed (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
for dir in api api/prism clients/typescript; do
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"; then
    echo "bootstrap: npm ci in $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
  fi
done
