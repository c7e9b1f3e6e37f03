#!/usr/bin/env bash
# Task output end to end, against a running helper on 127.0.0.1:
#   1. throughput: a task writing 1 GiB, streamed by curl to /dev/null (create to exit event),
#      next to the raw pipe `head -c 1 GiB /dev/zero | cat > /dev/null` of the same run;
#   2. latency: how long a line a task writes takes to reach a connected stream client;
#   3. memory: the helper's resident memory with 100 ended tasks of 1 KiB output each;
# and first how long a login shell takes to start, with the user's HOME and with an empty one.
# Usage: bench/tasks.sh BUILD_DIR     (builds nothing; needs curl and python3; about a minute)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/tasks.sh BUILD_DIR}
binary=$build/pliv-helper
[ -x "$binary" ] || { echo "no helper binary at $binary" >&2; exit 1; }

work=$(mktemp -d)
helper_pid=
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token-$RANDOM$RANDOM$RANDOM
echo "$token" > "$work/token"
mkdir "$work/home"  # tasks run `bash -l`: keep personal start-up files out of the figures
# The helper's own idle limit ends it should this script die without its clean-up.
HOME=$work/home "$binary" --token-file "$work/token" --port 0 --idle-timeout 2m \
  > "$work/banner" 2> "$work/log" &
helper_pid=$!
port=$(helper_port "$work/banner" "$work/log")
base=http://127.0.0.1:$port
auth="Authorization: Bearer $token"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
create() {  # id command (a command without quotes or backslashes)
  curl -s --max-time 10 -H "$auth" -d "{\"id\":\"$1\",\"command\":\"$2\"}" "$base/v1/tasks" |
    grep -q '"created":true' || { echo "task $1 not created" >&2; exit 1; }
}

# Every task waits for its login shell before its first byte. This script's tasks run with an
# empty HOME; a client that starts the helper with the user's own HOME (as most do) pays that
# user's start-up files on top, once per task, in every figure that times a task.
echo "== login shell start-up, before a task's first byte"
for which in user empty; do
  home=$HOME
  [ $which = empty ] && home=$work/home
  t0=$(now)
  HOME=$home bash -lc true
  t1=$(now)
  echo "$which HOME  $(calc "($t1 - $t0) * 1000" 1) ms"
done

echo "== throughput: 1 GiB of task output to one stream client (noisy: shared machine)"
size=1073741824
t0=$(now)
head -c $size /dev/zero | cat > /dev/null
t1=$(now)
raw=$(calc "$t1 - $t0" 3)
t0=$(now)
create big "head -c $size /dev/zero"
curl -s --max-time 300 -H "$auth" "$base/v1/tasks/big/stream?offset=0" -o "$work/stream"
t1=$(now)
streamed=$(calc "$t1 - $t0" 3)
tail -c 200 "$work/stream" | grep -q '"type":"exit"' || { echo "no exit event" >&2; exit 1; }
rm -f "$work/stream"
echo "raw pipe       $raw s  $(calc "1024 / $raw" 1) MiB/s"
echo "task stream    $streamed s  $(calc "1024 / $streamed" 1) MiB/s  (create to exit event)"
echo "stream / raw   $(calc "100 * $raw / $streamed" 1) %  (target: at least 50 %)"

latency() {  # id interval-seconds
  create "$1" "for i in \$(seq 200); do echo \$EPOCHREALTIME; sleep $2; done"
  python3 - "$port" "$token" "$1" <<'EOF'
import base64, http.client, json, statistics, sys, time
port, token, task = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
c.request("GET", "/v1/tasks/%s/stream?offset=0" % task, headers={"Authorization": "Bearer " + token})
r = c.getresponse()
delays, pending, first = [], b"", True
while True:
    line = r.readline()
    if not line:
        break
    if not line.startswith(b"data: "):
        continue
    arrived = time.time()
    event = json.loads(line[6:])
    if event["type"] == "exit":
        break
    if event["type"] != "output":
        continue
    pending += base64.b64decode(event["data"])
    *done, pending = pending.split(b"\n")
    # The first event carries the lines written before the stream attached: not counted.
    if not first:
        delays += [(arrived - float(stamp)) * 1000 for stamp in done if stamp]
    first = False
delays.sort()
print("lines %d  median %.3f ms  p90 %.3f ms  max %.3f ms  (target: median under 5 ms)" % (
    len(delays), statistics.median(delays), delays[int(len(delays) * 0.9)], delays[-1]))
EOF
}
echo "== latency: task write to stream client, a line every 20 ms"
latency tick 0.02
# Lines this close together count as a burst for the output reader, which then pauses a moment
# between reads to gather larger pieces: the price of that in latency.
echo "== latency: task write to stream client, a line every 1 ms"
latency tock 0.001

echo "== memory: 100 ended tasks with 1 KiB of output each"
for i in $(seq 100); do create "m$i" "printf %01024d 0"; done
for _ in $(seq 600); do
  running=$(curl -s -H "$auth" "$base/v1/tasks" | grep -o '"state":"running"' | wc -l || true)
  [ "$running" -eq 0 ] && break
  sleep 0.05
done
registered=$(curl -s -H "$auth" "$base/v1/tasks" | grep -o '"id":"m[0-9]*"' | wc -l)
grep -q pliv-helper "/proc/$helper_pid/cmdline" || { echo "lost the helper's pid" >&2; exit 1; }
rss=$(awk '/VmRSS/ {print $2}' "/proc/$helper_pid/status")
echo "registered ended tasks $registered  resident $(calc "$rss / 1024" 1) MiB  (target: under 24 MiB)"
