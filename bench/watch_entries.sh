#!/usr/bin/env bash
# Entry watch set figures:
#   1. latency from a file's close to its `modified` event on a connected stream, 40 changes
#      spread over the 200 ms merge period (bar: median <= merge period + 50 ms = 250 ms);
#   2. 10,000 files written in a burst under an entry set: every one reported exactly once, the
#      number of events, the helper's CPU time and peak memory (bars: < 1 s CPU, < 32 MiB);
#   3. the journal at its bound (65,536 changes): the helper's resident memory before and after
#      70,000 more changes;
#   4. the polling fallback over the benchmark tree (10 x 10 x 100 directories, two files in
#      each leaf) with a recursive entry set and PLIV_MAX_KERNEL_WATCHES=1: the helper's CPU time
#      per minute (bar: <= 6 s, the poller's existing budget) and the time from a file's
#      modification to its `modified` event (bar: median < 5 s).
# Usage: bench/watch_entries.sh BUILD_DIR [POLL_SECONDS]   (builds nothing; needs python3;
# POLL_SECONDS, default 60, is how long the poller's CPU time is measured)
set -euo pipefail
build=$(cd "${1:?usage: bench/watch_entries.sh BUILD_DIR [POLL_SECONDS]}" && pwd)
[ -x "$build/pliv-helper" ] || { echo "no $build/pliv-helper" >&2; exit 1; }

PYTHONPATH="$(dirname "$0")" timeout 900 python3 - "$build" "${2:-60}" <<'PY'
import json, os, random, re, shutil, socket, statistics, subprocess, sys, tempfile, time

from event_stream import EventStream

build, poll_seconds = sys.argv[1], int(sys.argv[2])
helper = os.path.join(build, "pliv-helper")
work = tempfile.mkdtemp(prefix="watch-entries-bench-")
token = "watch-entries-bench-token-0123456789"
with open(os.path.join(work, "token"), "w") as f:
    f.write(token)
os.chmod(os.path.join(work, "token"), 0o600)
ticks = os.sysconf("SC_CLK_TCK")


class Helper:
    def __init__(self, name, env=None):
        self.err = open(os.path.join(work, name + ".stderr"), "w")
        self.proc = subprocess.Popen([helper, "--token-file", os.path.join(work, "token"),
                                      "--port", "0"], stdout=subprocess.PIPE, stderr=self.err,
                                     env=dict(os.environ, **(env or {})))
        banner = self.proc.stdout.readline().decode()
        self.port = int(re.search(r"port=(\d+)", banner).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime

    def request(self, method, target, body=b""):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(f"{method} {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        s.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), rest

    def post(self, set_id, root, recursive):
        status, body = self.request("POST", "/v1/watch", json.dumps(
            {"id": set_id, "paths": [root], "recursive": recursive, "entries": True}).encode())
        assert status == 200, body
        return json.loads(body)

    def stream(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(f"GET /v1/watch HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n"
                  .encode())
        return EventStream(s)


def changes(stream):
    """The next entries event's changes."""
    while True:
        ev = json.loads(stream.next_event())
        if ev["type"] == "entries":
            return ev["changes"]


def wait_change(stream, kind, path):
    while True:
        if any(c["kind"] == kind and c["path"] == path for c in changes(stream)):
            return


def write(path, data=b"x\n", flags=os.O_CREAT | os.O_WRONLY | os.O_TRUNC):
    fd = os.open(path, flags, 0o644)
    os.write(fd, data)
    os.close(fd)


# 1. Latency from the close -------------------------------------------------------------------
flat = os.path.join(work, "flat")
os.makedirs(flat)
target = os.path.join(flat, "main.c")
write(target)
h = Helper("latency")
h.post("e", flat, False)
stream = h.stream()
lat = []
for i in range(40):
    time.sleep(random.uniform(0.05, 0.25))  # lands anywhere in the merge period
    fd = os.open(target, os.O_WRONLY | os.O_APPEND)
    os.write(fd, b"more\n")
    t0 = time.monotonic()
    os.close(fd)
    wait_change(stream, "modified", target)
    lat.append((time.monotonic() - t0) * 1000)
h.stop()
lat.sort()
print(f"close -> modified, {len(lat)} changes: median {statistics.median(lat):.1f} ms, "
      f"p99 {lat[int(len(lat) * 0.99) - 1]:.1f} ms, max {lat[-1]:.1f} ms "
      f"(bar: median <= 250 ms)")

# 2. A burst of 10,000 files, 3. the journal at its bound ------------------------------------
burst = os.path.join(work, "burst")
os.makedirs(burst)
h = Helper("burst")
h.post("e", burst, False)
stream = h.stream()
time.sleep(0.5)
cpu0 = h.cpu_seconds()
n = 10000
for i in range(n):
    write(os.path.join(burst, f"f{i:05}"))
seen, events = {}, 0
while len(seen) < n:
    got = changes(stream)
    events += 1
    for c in got:
        seen[c["path"]] = seen.get(c["path"], 0) + 1
cpu = h.cpu_seconds() - cpu0
kinds_ok = all(v == 1 for v in seen.values())
print(f"burst of {n} files: {len(seen)} paths reported, each exactly once: {kinds_ok}, in "
      f"{events} events; helper CPU {cpu:.2f} s (bar: < 1 s), peak resident memory "
      f"{h.status_kib('VmHWM') / 1024:.1f} MiB (bar: < 32 MiB)")

rss0 = h.status_kib("VmRSS")
more = 70000
for i in range(more):
    os.close(os.open(os.path.join(burst, f"g{i:05}"), os.O_CREAT | os.O_WRONLY, 0o644))
got = 0
while got < more:
    got += len(changes(stream))
rss1 = h.status_kib("VmRSS")
print(f"journal at its bound (65,536 changes kept of {n + more}; paths of "
      f"{len(os.path.join(burst, 'g00000'))} bytes): resident memory {rss0 / 1024:.1f} -> "
      f"{rss1 / 1024:.1f} MiB, peak {h.status_kib('VmHWM') / 1024:.1f} MiB")
h.stop()
shutil.rmtree(burst)

# 4. Polling fallback over the benchmark tree ------------------------------------------------
root = os.path.join(work, "tree")
leaves = []
for i in range(10):
    for j in range(10):
        for k in range(100):
            leaves.append(os.path.join(root, f"d{i}", f"e{j}", f"f{k:03}"))
for p in leaves:
    os.makedirs(p)
    write(os.path.join(p, "a.txt"))
    write(os.path.join(p, "b.txt"))
total = len(leaves) + 10 * 10 + 10 + 1
h = Helper("poll", {"PLIV_MAX_KERNEL_WATCHES": "1"})
answer = h.post("tree", root, True)
assert answer["watching"] == 1 and len(answer["polling"]) == 10, answer
stream = h.stream()
time.sleep(3)
cpu0, t0 = h.cpu_seconds(), time.monotonic()
detect = []
while time.monotonic() - t0 < poll_seconds:
    leaf = random.choice(leaves)
    time.sleep(random.uniform(0.5, 2.5))
    path = os.path.join(leaf, "a.txt")
    c0 = time.monotonic()
    write(path, b"changed %d\n" % len(detect), os.O_WRONLY | os.O_APPEND)
    wait_change(stream, "modified", path)
    detect.append(time.monotonic() - c0)
cpu, wall = h.cpu_seconds() - cpu0, time.monotonic() - t0
print(f"polling {total - 1} directories and {2 * len(leaves)} files entry by entry: helper CPU "
      f"{cpu / wall * 60:.2f} s per minute over {wall:.0f} s (bar: <= 6); detection of a "
      f"modification over {len(detect)} changes: median {statistics.median(detect):.2f} s, max "
      f"{max(detect):.2f} s (bar: median < 5); resident memory "
      f"{h.status_kib('VmRSS') / 1024:.1f} MiB")
h.stop()
shutil.rmtree(work)
PY
