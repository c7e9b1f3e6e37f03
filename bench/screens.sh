#!/usr/bin/env bash
# The memory of ended terminals: 50 terminal tasks asked for 1000x1000 (clamped to the cell
# limit) that print a screenful and end; once every one has ended and its screen has been read,
# the helper's resident memory (VmRSS) and that of its screen workers (want: helper < 64 MiB;
# an ended task keeps its final screen as text and lets its worker go, so no workers are left).
# Usage: bench/screens.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench/screens.sh BUILD_DIR}
helper="$build/pliv-helper"
[ -x "$helper" ] || { echo "no helper binary at $helper (build first)" >&2; exit 1; }
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
token=bench-token-0123456789abcdef
printf '%s\n' "$token" > "$work/token"
chmod 600 "$work/token"
HOME=$work "$helper" --token-file "$work/token" --port 0 > "$work/banner" 2> "$work/log" &
pid=$!
port=$(helper_port "$work/banner" "$work/log")
base="http://127.0.0.1:$port"
auth="Authorization: Bearer $token"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
workers() { pgrep -P "$pid" -f '^pliv-helper \[screen\]' || true; }

echo "helper before: $(rss "$pid") KiB"
for i in $(seq 1 50); do
  curl -fsS -H "$auth" -d "{\"id\":\"t$i\",\"command\":\"seq 1 2000; printf '\\\\033[1;31mred'\",\"terminal\":{\"cols\":1000,\"rows\":1000}}" \
    "$base/v1/tasks" > /dev/null
done
for i in $(seq 1 50); do
  until curl -fsS -H "$auth" "$base/v1/tasks/t$i" | grep -q '"state":"exited"'; do sleep 0.1; done
  curl -fsS -H "$auth" "$base/v1/tasks/t$i/screen?format=ansi" > /dev/null
done
sleep 1  # the last workers end
total=0
count=0
for w in $(workers); do total=$((total + $(rss "$w"))); count=$((count + 1)); done
echo "helper with 50 ended 1000x1000 terminals: $(rss "$pid") KiB (VmHWM $(awk '/^VmHWM/ {print $2}' "/proc/$pid/status") KiB)"
echo "screen workers left: $count, $total KiB"
