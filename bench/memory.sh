#!/usr/bin/env bash
# Flat memory as the work grows: the helper's peak resident memory (VmHWM) and its time on work
# of a million entries, each workload on a helper of its own.
#   list       /v1/fs/list of one directory of 1,000,000 empty files, against
#              find DIR -maxdepth 1 -printf '%f %s %T@\n' (want: peak < 64 MiB, time <= 1.5x)
#   list gzip  the same listing asked compressed (Accept-Encoding: gzip)
#   glob tree  /v1/fs/glob with the built-in walker (no rg on PATH) over 1,000 directories of
#              1,000 files, against find with the same exclusions (want: peak < 32 MiB)
#   glob flat  the same over the one directory of 1,000,000 files (want: peak < 32 MiB)
# The glob pattern matches one file in 500, so every directory is walked and the answer stays
# under the limit. Wall times are medians of BENCH_REPS (default 3) warm runs; the machine may
# be shared, so read them as rough and compare only figures of the same run.
# Usage: bench/memory.sh BUILD_DIR [SCRATCH_DIR]
# The two trees (2,000,000 empty files) are made under SCRATCH_DIR when it is given, and kept
# there for later runs; otherwise under a new directory in ${TMPDIR:-/tmp}, removed at the end.
# Making them takes a minute or two. Needs python3, curl and find.
set -euo pipefail
build=${1:?usage: bench/memory.sh BUILD_DIR [SCRATCH_DIR]}
helper="$build/pliv-helper"
[ -x "$helper" ] || { echo "no helper binary at $helper (build first)" >&2; exit 1; }
for tool in python3 curl find; do
  command -v "$tool" >/dev/null || { echo "memory.sh: $tool is missing" >&2; exit 1; }
done

exec timeout 3600 python3 - "$helper" "${2:-}" <<'EOF'
import os, shutil, statistics, subprocess, sys, tempfile, time

helper, keep = sys.argv[1], sys.argv[2]
REPS = int(os.environ.get("BENCH_REPS", "3"))
COUNT = 1000000
work = tempfile.mkdtemp(prefix="pliv-memory-bench-")
scratch = os.path.abspath(keep) if keep else os.path.join(work, "trees")
flat, tree = os.path.join(scratch, "flat"), os.path.join(scratch, "tree")
TOKEN = "bench-token-0123456789abcdef"

def name(i):
    return "entry-%07d.%s" % (i, "c" if i % 500 == 0 else "txt")

def make(where, dirs):
    """COUNT empty files below `where`, in `dirs` directories; kept once marked complete."""
    mark = where + ".complete"
    if os.path.exists(mark):
        print("tree: reusing %s" % where, flush=True)
        return
    t = time.perf_counter()
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    per = COUNT // dirs
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC
    for d in range(dirs):
        sub = where if dirs == 1 else os.path.join(where, "dir-%04d" % d)
        if dirs > 1:
            os.mkdir(sub)
        fd = os.open(sub, os.O_RDONLY | os.O_DIRECTORY)
        for i in range(d * per, (d + 1) * per):
            os.close(os.open(name(i), flags, 0o644, dir_fd=fd))
        os.close(fd)
    open(mark, "w").close()
    print("tree: %d files in %d directories at %s (made in %.0f s)" %
          (COUNT, dirs, where, time.perf_counter() - t), flush=True)

class Helper:
    def __init__(self, with_tool):
        tok = os.path.join(work, "token")
        with open(tok, "w") as f:
            f.write(TOKEN + "\n")
        env = dict(os.environ)
        if not with_tool:
            env["PATH"] = "/nonexistent-dir"
        self.proc = subprocess.Popen([helper, "--token-file", tok, "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        banner = self.proc.stdout.readline().decode()
        self.port = int(banner.split("port=")[1].split()[0])
    def curl(self, endpoint, body, *extra):
        """The answer's body (as sent, not decoded) goes to /dev/null; fails unless it is 200."""
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              "-H", "Authorization: Bearer " + TOKEN, *extra, "--data-binary", body,
                              "http://127.0.0.1:%d%s" % (self.port, endpoint)],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
        assert out == "200", (endpoint, out)
    def peak_rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    def stop(self):
        self.proc.terminate()
        self.proc.wait()

def median_time(fn):
    fn()  # warm: page cache, directory cache
    times = []
    for _ in range(REPS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)

def run(cmd):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

missed = []
def report(label, h, ours, theirs, max_ratio, max_rss):
    a, b = median_time(ours), median_time(theirs)
    rss = h.peak_rss_mib()
    ratio = a / b
    bad = (max_ratio and ratio > max_ratio) or rss >= max_rss
    if bad:
        missed.append(label)
    print("%-10s peak RSS %6.1f MiB (want < %d)  helper %6.0f ms  find %6.0f ms  ratio %.2f%s  %s" %
          (label, rss, max_rss, a * 1000, b * 1000, ratio,
           " (want <= %.1f)" % max_ratio if max_ratio else "", "MISSED" if bad else "ok"),
          flush=True)

try:
    make(flat, 1)
    make(tree, 1000)
    # Each workload on a fresh helper: VmHWM is the peak of the process's whole life.
    find_list = ["find", flat, "-maxdepth", "1", "-printf", "%f %s %T@\n"]
    list_body = '{"path":"%s"}' % flat
    for label, extra in (("list", ()), ("list gzip", ("-H", "Accept-Encoding: gzip"))):
        h = Helper(with_tool=False)
        report(label, h, lambda: h.curl("/v1/fs/list", list_body, *extra),
               lambda: run(find_list), 1.5, 64)
        h.stop()
    for label, root in (("glob tree", tree), ("glob flat", flat)):
        h = Helper(with_tool=False)
        body = '{"path":"%s","pattern":"*.c","limit":5000}' % root
        report(label, h, lambda: h.curl("/v1/fs/glob", body),
               lambda: run(["find", root, "(", "-name", ".git", "-o", "-name", "node_modules", ")",
                            "-prune", "-o", "-type", "f", "-name", "*.c", "-print"]), 0, 32)
        h.stop()
    print("all targets met" if not missed else "missed: " + "; ".join(missed))
finally:
    shutil.rmtree(work, ignore_errors=True)
EOF
