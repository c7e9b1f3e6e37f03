#!/usr/bin/env bash
# Terminal tasks end to end, against a running helper on 127.0.0.1 (figures are noisy on a shared
# machine: compare the ratios, which come from the same run):
#   1. throughput: 256 MiB of random data in Base64 (`head -c 256M /dev/urandom | base64`)
#      streamed by curl to /dev/null, as a terminal task and as the same task without a
#      terminal; the helper's CPU time for each, and the emulator's share of it (perf samples
#      in libvterm and the screen code, when perf can sample here);
#   2. keystroke echo: time from an input request's answer to the echo arriving on a connected
#      stream, 200 keystrokes into an interactive shell;
#   3. the screen of a full 200×60 terminal (plain and with format=ansi), and the resident
#      memory of the helper with 50 idle interactive shells.
# Usage: bench/terminal.sh BUILD_DIR     (builds nothing; needs curl and python3)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/terminal.sh BUILD_DIR}
binary=$build/pliv-helper
[ -x "$binary" ] || { echo "no helper binary at $binary" >&2; exit 1; }

work=$(mktemp -d)
helper_pid=
perf_pid=
cleanup() {
  [ -n "$perf_pid" ] && kill "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token-$RANDOM$RANDOM$RANDOM
echo "$token" > "$work/token"
mkdir "$work/home"  # shells start as login shells: keep personal start-up files out
# A clean environment for the shells; the helper's own idle limit ends it should this script
# die without its clean-up.
env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin SHELL=/bin/bash LANG=C.UTF-8 \
  "$binary" --token-file "$work/token" --port 0 --idle-timeout 5m > "$work/banner" 2> "$work/log" &
helper_pid=$!
port=$(helper_port "$work/banner" "$work/log")
base=http://127.0.0.1:$port
auth="Authorization: Bearer $token"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
cpu() {  # the helper's user + system CPU time in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$helper_pid/stat"
}
create() {  # id body
  curl -s --max-time 10 -H "$auth" -d "$2" "$base/v1/tasks" | grep -q '"created":true' ||
    { echo "task $1 not created" >&2; exit 1; }
}
run_stream() {  # id body: create, stream to the exit event; prints seconds and helper CPU seconds
  local c0 t0 t1 c1
  c0=$(cpu)
  t0=$(now)
  create "$1" "$2"
  curl -s --max-time 600 -H "$auth" "$base/v1/tasks/$1/stream?offset=0" -o "$work/stream"
  t1=$(now)
  c1=$(cpu)
  tail -c 300 "$work/stream" | grep -q '"type":"exit"' || { echo "no exit event for $1" >&2; exit 1; }
  rm -f "$work/stream"
  echo "$(calc "$t1 - $t0" 3) $(calc "$c1 - $c0" 2)"
}

command='head -c 256M /dev/urandom | base64'
echo "== throughput: $command, streamed to one client"
read -r pipe_s pipe_cpu < <(run_stream pipe "{\"id\":\"pipe\",\"command\":\"$command\"}")
perf_data=$work/perf.data
if command -v perf > /dev/null && perf record -q -o "$work/probe.data" -p "$helper_pid" -- sleep 0.1 \
    > /dev/null 2>&1; then
  perf record -q -F 499 -o "$perf_data" -p "$helper_pid" > /dev/null 2>&1 &
  perf_pid=$!
fi
read -r term_s term_cpu < <(run_stream term "{\"id\":\"term\",\"command\":\"$command\",\"terminal\":{}}")
size_mib=$(calc "256 * 4 / 3 * 77 / 76" 1)  # Base64 of 256 MiB, 76 columns and a newline a line
echo "pipe task       $pipe_s s  $(calc "$size_mib / $pipe_s" 1) MiB/s  helper CPU $pipe_cpu s"
echo "terminal task   $term_s s  $(calc "$size_mib / $term_s" 1) MiB/s  helper CPU $term_cpu s"
echo "terminal / pipe $(calc "100 * $pipe_s / $term_s" 1) %  (target: at least 50 %)"
# What a pseudo-terminal carries on this machine at all: the same command on a terminal read
# by a bare loop with 1 MiB reads, no helper involved.
bare_s=$(python3 - "$command" <<'EOF'
import os, pty, sys, time
t0 = time.time()
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", sys.argv[1]])
while True:
    try:
        if not os.read(fd, 1 << 20):
            break
    except OSError:
        break
os.waitpid(pid, 0)
print("%.3f" % (time.time() - t0))
EOF
)
echo "bare terminal   $bare_s s  $(calc "$size_mib / $bare_s" 1) MiB/s  (no helper: the kernel's own ceiling)"
echo "terminal task / bare terminal $(calc "100 * $bare_s / $term_s" 1) %"
if [ -n "$perf_pid" ]; then
  kill -TERM "$perf_pid"  # a background job ignores SIGINT
  wait "$perf_pid" 2>/dev/null || true
  perf_pid=
  # The emulator's functions: every text symbol of libvterm, and the screen class.
  vterm=$(find /usr/lib /usr/lib64 -name libvterm.a 2>/dev/null | head -1)
  nm "$vterm" 2>/dev/null | awk '$2 ~ /^[tT]$/ { print $3 }' | sort -u > "$work/vterm.syms"
  perf report -q -i "$perf_data" --stdio --sort sym 2>/dev/null |
    awk -v syms="$work/vterm.syms" '
      BEGIN { while ((getline s < syms) > 0) emu[s] = 1 }
      { pct = $1; sub(/%/, "", pct); name = $NF; total += pct
        if (name in emu || $0 ~ /terminalScreen/) share += pct }
      END { if (total == 0) print "emulator share: perf recorded no samples"
            else printf "emulator share of the helper CPU during the terminal run: %.1f %%\n", share }'
else
  echo "emulator share: perf cannot sample here; see the helper CPU figures above"
fi

echo "== keystroke echo: input answer to echo on the stream, 200 keystrokes"
create echo '{"id":"echo","command":"","terminal":{}}'
python3 - "$port" "$token" <<'EOF'
import base64, http.client, json, queue, statistics, sys, threading, time
port, token = int(sys.argv[1]), sys.argv[2]
hdr = {"Authorization": "Bearer " + token}
arrivals = queue.Queue()
def follow():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", "/v1/tasks/echo/stream?offset=0", headers=hdr)
    r = c.getresponse()
    while True:
        line = r.readline()
        if not line:
            return
        if line.startswith(b"data: "):
            e = json.loads(line[6:])
            if e["type"] == "output":
                arrivals.put((time.perf_counter(), base64.b64decode(e["data"])))
threading.Thread(target=follow, daemon=True).start()
post = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
def type_(data):
    post.request("POST", "/v1/tasks/echo/input", body=data, headers=hdr)
    post.getresponse().read()
    return time.perf_counter()
time.sleep(1)  # the prompt
while not arrivals.empty():
    arrivals.get()
delays = []
for i in range(200):
    answered = type_(b"abcdefghij"[i % 10:i % 10 + 1])
    arrived, _ = arrivals.get(timeout=5)
    delays.append(max(0.0, arrived - answered) * 1000)
    if i % 50 == 49:  # a fresh line now and then
        type_(b"\x15")
        arrivals.get(timeout=5)
delays.sort()
print("keystrokes %d  median %.3f ms  p90 %.3f ms  max %.3f ms  (target: median under 5 ms)" % (
    len(delays), statistics.median(delays), delays[int(len(delays) * 0.9)], delays[-1]))
EOF

echo "== screen of a full 200x60 terminal"
create full '{"id":"full","command":"for i in $(seq 1 2000); do printf \"\\033[3%dm%0200d\" $((i % 8)) $i; done; sleep 600","terminal":{"cols":200,"rows":60}}'
for _ in $(seq 200); do
  curl -s -H "$auth" "$base/v1/tasks/full/screen" | grep -q 2000 && break
  sleep 0.05
done
python3 - "$port" "$token" <<'EOF'
import http.client, statistics, sys, time
port, token = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for query in ("", "?format=ansi"):
    times = []
    for _ in range(200):
        t0 = time.perf_counter()
        c.request("GET", "/v1/tasks/full/screen" + query, headers={"Authorization": "Bearer " + token})
        body = c.getresponse().read()
        times.append((time.perf_counter() - t0) * 1000)
    print("screen%-13s median %.3f ms  p90 %.3f ms  (%d bytes; target: median under 2 ms)" % (
        query, statistics.median(times), sorted(times)[180], len(body)))
EOF

echo "== memory: 50 idle interactive shells"
rss() { awk '/VmRSS/ {print $2}' "/proc/$helper_pid/status"; }
before=$(rss)
for i in $(seq 50); do create "idle$i" "{\"id\":\"idle$i\",\"command\":\"\",\"terminal\":{}}"; done
for i in $(seq 50); do  # each has drawn its prompt
  for _ in $(seq 200); do
    curl -s -H "$auth" "$base/v1/tasks/idle$i" | grep -q '"output":0,' || break
    sleep 0.05
  done
done
after=$(rss)
echo "helper resident $(calc "$after / 1024" 1) MiB with the 50 shells, $(calc "$before / 1024" 1) MiB" \
  "before them (target: under 40 MiB)"
