#!/usr/bin/env bash
# Recursive watch set figures, on a tree of about 10,000 directories (10 x 10 x 100):
#   1. time to the answer of a recursive POST over the tree, beside bench/tree_watch_loop (a
#      plain walk adding the same inotify watches), as a same-run ratio (bar: <= 1.5);
#   2. latency from creating a file in a directory created after the set to its event on a
#      stream client (bar: median <= 250 ms);
#   3. the helper's resident memory with the set defined (bar: < 24 MiB);
#   4. the polling fallback: the helper with PLIV_MAX_KERNEL_WATCHES=1, so that all but the
#      root is polled: its CPU time per minute (bar: <= 6 s) and the time from a change in a
#      polled directory to its event (bar: <= 5 s).
# Usage: bench/watch_tree.sh BUILD_DIR [POLL_SECONDS]   (builds nothing; needs python3;
# POLL_SECONDS, default 60, is how long the poller's CPU time is measured)
set -euo pipefail
build=$(cd "${1:?usage: bench/watch_tree.sh BUILD_DIR [POLL_SECONDS]}" && pwd)
[ -x "$build/pliv-helper" ] || { echo "no $build/pliv-helper" >&2; exit 1; }
[ -x "$build/bench/tree_watch_loop" ] || { echo "no $build/bench/tree_watch_loop" >&2; exit 1; }

PYTHONPATH="$(dirname "$0")" timeout 600 python3 - "$build" "${2:-60}" <<'PY'
import json, os, random, re, shutil, socket, statistics, subprocess, sys, tempfile, time

from event_stream import EventStream

build, poll_seconds = sys.argv[1], int(sys.argv[2])
helper = os.path.join(build, "pliv-helper")
work = tempfile.mkdtemp(prefix="watch-tree-bench-")
token = "watch-tree-bench-token-0123456789"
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

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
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

    def post_tree(self, set_id, root):
        status, body = self.request("POST", "/v1/watch", json.dumps(
            {"id": set_id, "paths": [root], "recursive": True}).encode())
        assert status == 200, body
        return json.loads(body)

    def stream(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(f"GET /v1/watch HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n"
                  .encode())
        return EventStream(s)


def touch(path):
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


root = os.path.join(work, "tree")
leaves = []
for i in range(10):
    for j in range(10):
        for k in range(100):
            leaves.append(os.path.join(root, f"d{i}", f"e{j}", f"f{k:03}"))
for p in leaves:
    os.makedirs(p)
os.makedirs(os.path.join(root, ".git", "objects"))
total = len(leaves) + 10 * 10 + 10 + 1
print(f"tree: {total} directories (.git left out)")

# 1. Definition time, helper and loop alternating in one run ---------------------------------
h = Helper("define")
h.request("POST", "/v1/watch", json.dumps({"id": "warm", "paths": []}).encode())
posts, loops = [], []
for run in range(7):
    t0 = time.monotonic()
    answer = h.post_tree("tree", root)
    posts.append((time.monotonic() - t0) * 1000)
    assert answer["watching"] == total and answer["polling"] == [], answer
    h.request("DELETE", "/v1/watch?id=tree")
    time.sleep(0.3)  # lets the reader take the removals' records
    out = subprocess.run([os.path.join(build, "bench", "tree_watch_loop"), root, "1"],
                         capture_output=True, text=True, check=True).stdout.split()
    assert int(out[1]) == total, out
    loops.append(float(out[0]))
    time.sleep(0.3)
ratio = statistics.median(posts) / statistics.median(loops)
print(f"recursive POST over {total} directories: median {statistics.median(posts):.1f} ms "
      f"(min {min(posts):.1f}); plain walk + inotify_add_watch loop: median "
      f"{statistics.median(loops):.1f} ms (min {min(loops):.1f}); ratio {ratio:.2f} "
      f"(bar: <= 1.5)")

# 2. Latency in directories created after the set, 3. memory ----------------------------------
h.post_tree("tree", root)
rss = h.rss_kib()
stream = h.stream()
lat = []
for i in range(20):
    fresh = os.path.join(root, f"d{i % 10}", f"new{i}")
    os.mkdir(fresh)
    stream.wait_for(os.path.dirname(fresh))  # the creation, seen and the directory added
    time.sleep(random.uniform(0.05, 0.25))  # lands anywhere in the merge period
    t0 = time.monotonic()
    touch(os.path.join(fresh, "f"))
    stream.wait_for(fresh)
    lat.append((time.monotonic() - t0) * 1000)
h.stop()
print(f"latency in a directory created after the set, {len(lat)} changes: median "
      f"{statistics.median(lat):.1f} ms, max {max(lat):.1f} ms (bar: median <= 250)")
print(f"helper resident memory with the {total}-directory set: {rss / 1024:.1f} MiB "
      f"(bar: < 24 MiB)")
for i in range(20):
    shutil.rmtree(os.path.join(root, f"d{i % 10}", f"new{i}"), ignore_errors=True)

# 4. Polling fallback -------------------------------------------------------------------------
h = Helper("poll", {"PLIV_MAX_KERNEL_WATCHES": "1"})
answer = h.post_tree("tree", root)
assert answer["watching"] == 1 and len(answer["polling"]) == 10, answer
stream = h.stream()
time.sleep(3)  # the first look, which takes the initial stamps' place
cpu0, t0 = h.cpu_seconds(), time.monotonic()
detect = []
while time.monotonic() - t0 < poll_seconds:
    target = random.choice(leaves)
    time.sleep(random.uniform(0.5, 2.5))
    c0 = time.monotonic()
    touch(os.path.join(target, f"p{len(detect)}"))
    stream.wait_for(target)
    detect.append(time.monotonic() - c0)
cpu, wall = h.cpu_seconds() - cpu0, time.monotonic() - t0
h.stop()
with open(os.path.join(work, "poll.stderr")) as f:
    fallbacks = sum("改为轮询" in line for line in f)
print(f"polling {total - 1} directories: helper CPU {cpu / wall * 60:.2f} s per minute over "
      f"{wall:.0f} s (bar: <= 6); detection over {len(detect)} changes: median "
      f"{statistics.median(detect):.2f} s, max {max(detect):.2f} s (bar: <= 5); "
      f"{fallbacks} fall-back log line(s)")
shutil.rmtree(work)
PY
