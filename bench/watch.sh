#!/usr/bin/env bash
# Watch figures, against a running helper on 127.0.0.1:
#   1. latency from creating a file in a watched directory to its event on a stream client
#      (20 changes, spread over the 200 ms merge period);
#   2. time to define a set of 4096 directories with one POST, beside the plain
#      stat + inotify_add_watch loop of bench/watch_bench;
#   3. the helper's resident memory after 10,000 events published while one stream client
#      never reads.
# Usage: bench/watch.sh BUILD_DIR    (builds nothing; needs python3; under a minute)
set -euo pipefail
build=$(cd "${1:?usage: bench/watch.sh BUILD_DIR}" && pwd)
[ -x "$build/pliv-helper" ] || { echo "no $build/pliv-helper" >&2; exit 1; }

PYTHONPATH="$(dirname "$0")" timeout 240 python3 - "$build/pliv-helper" <<'PY'
import json, os, random, re, shutil, socket, statistics, subprocess, sys, tempfile, threading, time

from event_stream import EventStream

helper = sys.argv[1]
work = tempfile.mkdtemp(prefix="watch-bench-")
token = "watch-bench-token-0123456789"
with open(os.path.join(work, "token"), "w") as f:
    f.write(token)
os.chmod(os.path.join(work, "token"), 0o600)


class Helper:
    def __init__(self, name):
        self.err = open(os.path.join(work, name + ".stderr"), "w")
        self.proc = subprocess.Popen([helper, "--token-file", os.path.join(work, "token"),
                                      "--port", "0"], stdout=subprocess.PIPE, stderr=self.err)
        banner = self.proc.stdout.readline().decode()
        self.port = int(re.search(r"port=(\d+)", banner).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])  # kB

    def connect(self, rcvbuf=None):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def request(self, method, target, body=b""):
        s = self.connect()
        s.sendall(f"{method} {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        s.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), rest

    def post_set(self, set_id, paths):
        status, body = self.request("POST", "/v1/watch",
                                    json.dumps({"id": set_id, "paths": paths}).encode())
        assert status == 200, body
        return body

    def stream(self, rcvbuf=None, read_head=True):
        s = self.connect(rcvbuf)
        s.sendall(f"GET /v1/watch HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n"
                  .encode())
        return EventStream(s) if read_head else s


def touch(path):
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


# 1. Latency -----------------------------------------------------------------------------------
h = Helper("latency")
d = os.path.join(work, "latency")
os.mkdir(d)
stream = h.stream()
h.post_set("lat", [d])
lat = []
for i in range(20):
    time.sleep(random.uniform(0.05, 0.25))  # lands anywhere in the merge period
    t0 = time.monotonic()
    touch(os.path.join(d, f"f{i}"))
    stream.next_event()
    lat.append((time.monotonic() - t0) * 1000)
h.stop()
print(f"latency over {len(lat)} changes: median {statistics.median(lat):.1f} ms, "
      f"max {max(lat):.1f} ms, min {min(lat):.1f} ms   (target: median <= 150, max <= 260)")

# 2. Defining 4096 directories -----------------------------------------------------------------
big = os.path.join(work, "big")
dirs = [os.path.join(big, f"d{i}") for i in range(4096)]
for p in dirs:
    os.makedirs(p)
h = Helper("define")
h.post_set("warm", [])  # the hub's start is not part of a definition
body = json.dumps({"id": "big", "paths": dirs}).encode()
times = []
for i in range(7):
    t0 = time.monotonic()
    status, answer = h.request("POST", "/v1/watch", body)
    times.append((time.monotonic() - t0) * 1000)
    assert status == 200 and answer.startswith(b'{"skipped":[],"watching":4096}'), answer[:80]
    h.request("DELETE", "/v1/watch?id=big")
    time.sleep(0.3)  # lets the reader take the removals' records before the next run
h.stop()
print(f"POST of a 4096-directory set: median {statistics.median(times):.1f} ms, "
      f"min {min(times):.1f} ms over {len(times)} runs")

# 3. Memory with a stream client that never reads ----------------------------------------------
# 250 sets of 8 long-named directories each, all changed 40 times: 40 publications of 250
# events of about 1.8 KB, far more than the socket buffers hold. A second stream client reads
# and counts them (one publication must fit its 256-event queue).
sets, per_set, rounds = 250, 8, 40
mem = os.path.join(work, "mem")
groups = [[os.path.join(mem, f"s{i:03}-{j}-" + "x" * 200) for j in range(per_set)]
          for i in range(sets)]
mdirs = [p for g in groups for p in g]
for p in mdirs:
    os.makedirs(p)
h = Helper("memory")
stalled = h.stream(rcvbuf=4096, read_head=False)  # never read from again
counter = h.stream()
for i, g in enumerate(groups):
    h.post_set(f"s{i:03}", g)
rss_before = h.status("VmRSS")
counts = {"change": 0, "reset": 0}


def count():
    try:
        while True:
            ev = counter.next_event()
            counts["reset" if b'"reset"' in ev else "change"] += 1
    except (EOFError, OSError):
        pass


threading.Thread(target=count, daemon=True).start()
for r in range(rounds):
    for p in mdirs:
        touch(os.path.join(p, f"r{r}"))
    time.sleep(0.25)  # one publication per round
deadline = time.monotonic() + 10
while counts["change"] + counts["reset"] < sets * rounds and time.monotonic() < deadline:
    time.sleep(0.1)
rss, hwm = h.status("VmRSS"), h.status("VmHWM")
h.stop()
with open(os.path.join(work, "memory.stderr")) as f:
    drops = sum("订阅者落后" in line for line in f)
print(f"memory: {counts['change']} change events received by the reading client "
      f"({counts['reset']} resets), one stalled stream client; helper RSS "
      f"{rss_before / 1024:.1f} MiB before, {rss / 1024:.1f} MiB after, peak {hwm / 1024:.1f} MiB "
      f"(target < 16 MiB); {drops} subscriber-slow drops logged")
stalled.close()
shutil.rmtree(work)
PY

if [ -x "$build/bench/watch_bench" ]; then
  echo "plain stat + inotify_add_watch loop vs the hub's set, 4096 directories:"
  timeout 120 "$build/bench/watch_bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>&1 | grep -E "median|Benchmark"
fi
