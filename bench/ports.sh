#!/usr/bin/env bash
# The ports stream end to end, against a running helper on 127.0.0.1:
#   1. latency: from a task's listen() to the stream's "opened" event for it (10 tasks, each
#      writes the time of its listen to a file; the median and the largest);
#   2. idle cost: the helper's CPU time over one minute with a ports stream open on a quiet
#      host (after the 30 s of frequent looks that the stream's opening starts).
# Usage: bench/ports.sh BUILD_DIR     (builds nothing; needs python3; about two minutes)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/ports.sh BUILD_DIR}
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
mkdir "$work/home"
HOME=$work/home "$binary" --token-file "$work/token" --port 0 --idle-timeout 5m \
  > "$work/banner" 2> "$work/log" &
helper_pid=$!
port=$(helper_port "$work/banner" "$work/log")

python3 - "$port" "$token" "$work" "$helper_pid" <<'PY'
import http.client, json, os, shlex, statistics, sys, threading, time

port, token, work, helper = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
auth = {"Authorization": "Bearer " + token}

def call(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request(method, path, body=json.dumps(body) if body else None, headers=auth)
    r = c.getresponse()
    data = r.read()
    c.close()
    return json.loads(data)

# The stream, read on a thread of its own: arrival time of every event, by (type, pid).
seen = {}
cond = threading.Condition()
def follow():
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/v1/ports/stream", headers=auth)
    r = c.getresponse()
    while True:
        line = r.fp.readline()
        if not line:
            return
        if not line.startswith(b"data: "):
            continue
        ev = json.loads(line[6:])
        now = time.time()
        if ev["type"] in ("opened", "closed"):
            with cond:
                seen[(ev["type"], ev["port"].get("pid"))] = now
                cond.notify_all()
threading.Thread(target=follow, daemon=True).start()

def wait_for(key, limit=30):
    end = time.time() + limit
    with cond:
        while key not in seen and time.time() < end:
            cond.wait(end - time.time())
        return seen.get(key)

latencies = []
for i in range(10):
    stamp = os.path.join(work, f"listen-{i}")
    code = ("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
            f"open({stamp!r},'w').write(repr(time.time()))\ntime.sleep(300)")
    task = call("POST", "/v1/tasks", {"id": f"l{i}", "command": "exec python3 -c " + shlex.quote(code)})
    pid = task["task"]["pid"]
    arrived = wait_for(("opened", pid))
    listened = float(open(stamp).read())
    latencies.append((arrived - listened) * 1000)
    call("POST", f"/v1/tasks/l{i}/cancel")
    wait_for(("closed", pid))
print("ports: listen to opened event: median %.0f ms, max %.0f ms (10 tasks)"
      % (statistics.median(latencies), max(latencies)))

def cpu_seconds():
    fields = open(f"/proc/{helper}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

# A quiet host from now on: nothing starts or prints; the frequent looks end 30 s after the
# last reason.
time.sleep(35)
before = cpu_seconds()
time.sleep(60)
print("ports: helper CPU with a stream open on a quiet host: %.3f s per minute"
      % (cpu_seconds() - before))
PY
