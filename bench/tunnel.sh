#!/usr/bin/env bash
# Tunnels end to end, against a running helper on 127.0.0.1: 1 GiB from the client to a target
# and 1 GiB back, and the median round trip of a 64-byte request and its echo, each through a
# tunnel and over a direct loopback connection to the same target (bench/tunnel_load.cpp).
# Usage: bench/tunnel.sh BUILD_DIR     (builds nothing; about a minute)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/tunnel.sh BUILD_DIR}
binary=$build/pliv-helper
load=$build/bench/tunnel_load
[ -x "$binary" ] && [ -x "$load" ] || { echo "no helper or tunnel_load in $build" >&2; exit 1; }

work=$(mktemp -d)
helper_pid=
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token-$RANDOM$RANDOM$RANDOM
echo "$token" > "$work/token"
"$binary" --token-file "$work/token" --port 0 --idle-timeout 5m > "$work/banner" 2> "$work/log" &
helper_pid=$!
port=$(helper_port "$work/banner" "$work/log")
"$load" "$port" "$token"
