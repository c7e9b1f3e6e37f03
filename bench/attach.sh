#!/usr/bin/env bash
# The attach route (a task over a WebSocket) end to end, against a helper started here on
# 127.0.0.1 (figures are noisy on a shared machine):
#   1. keystroke round trip on a terminal that echoes every byte (raw mode, cat): 1000 input
#      messages each waiting for its echo message, beside 1000 input POSTs each waiting for its
#      output event on the event stream (median and p99);
#      beside them the floor under both: a byte ping-ponged over TCP loopback, and a byte echoed
#      by cat through a terminal, with no helper in between (bench/keystroke_floor.cpp);
#   2. throughput of a pipe task printing 1 GiB (head -c 1GiB /dev/zero), attached in raw mode,
#      beside the same pipe in a login shell (bash -lc '… | cat > /dev/null'). The shared
#      harness runs the same comparison with the event stream beside it (from the main
#      checkout's parent: ../shared/bench/run.sh BIN attach_stream task_stream).
# Usage: bench/attach.sh BUILD_DIR [COUNT]     (builds nothing; needs curl)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/attach.sh BUILD_DIR [COUNT]}
count=${2:-1000}
binary=$build/pliv-helper
client=$build/bench/attach_roundtrip
for f in "$binary" "$client" "$build/bench/keystroke_floor"; do [ -x "$f" ] || { echo "no $f" >&2; exit 1; }; done

work=$(mktemp -d)
helper_pid=
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token-$RANDOM$RANDOM$RANDOM
echo "$token" > "$work/token"
mkdir "$work/home"
env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin SHELL=/bin/bash LANG=C.UTF-8 \
  "$binary" --token-file "$work/token" --port 0 --idle-timeout 5m > "$work/banner" 2> "$work/log" &
helper_pid=$!
port=$(helper_port "$work/banner" "$work/log")

curl -s --max-time 10 -H "Authorization: Bearer $token" \
  -d '{"id":"echo","command":"stty raw -echo; exec cat","terminal":{}}' \
  "http://127.0.0.1:$port/v1/tasks" | grep -q '"created":true' || { echo "task not created" >&2; exit 1; }
sleep 0.5  # stty has run
"$client" "$port" "$token" echo "$count"
"$build/bench/keystroke_floor" "$count"

big=${BENCH_BIG:-1073741824}
curl -s --max-time 10 -H "Authorization: Bearer $token" \
  -d "{\"id\":\"big\",\"command\":\"head -c $big /dev/zero\"}" \
  "http://127.0.0.1:$port/v1/tasks" | grep -q '"created":true' || { echo "task not created" >&2; exit 1; }
"$client" "$port" "$token" big drain
start=$(date +%s.%N)
env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin bash -lc "head -c $big /dev/zero | cat > /dev/null"
end=$(date +%s.%N)
awk -v b="$big" -v s="$start" -v e="$end" 'BEGIN { printf "login shell pipe: %.2f s, %.0f MB/s\n", e - s, b / (e - s) / 1e6 }'
