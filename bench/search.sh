#!/usr/bin/env bash
# Glob and text search on a generated source tree of about 100,000 files:
#   - the built-in walker (glob *.c) against find with the same exclusions;
#   - the built-in text search against GNU grep -rnE with the same expression (a literal, a
#     regex with a character class, each also with 2 lines of context);
#   - the answers with the search tool against running the tool alone with the same arguments;
#   - the helper's peak resident memory over the built-in runs.
# Wall times are medians of several warm runs, CPU times (user + system) their means; the
# machine may be shared, so read the wall times as rough and the CPU times as the steadier
# figure. Talks only to 127.0.0.1. Usage: bench/search.sh BUILD_DIR
# BENCH_TREE=DIR keeps the generated tree in DIR and reuses it on later runs; BENCH_REPS sets
# the number of timed runs (default 5).
set -euo pipefail
build=${1:?usage: bench/search.sh BUILD_DIR}
helper="$build/pliv-helper"
[ -x "$helper" ] || { echo "no helper binary at $helper (build first)" >&2; exit 1; }

exec timeout 1200 python3 - "$helper" <<'EOF'
import http.client, json, os, random, resource, shutil, statistics, subprocess, sys, tempfile, time

helper = sys.argv[1]
REPS = int(os.environ.get("BENCH_REPS", "5"))
work = tempfile.mkdtemp(prefix="pliv-search-bench-")
keep = os.environ.get("BENCH_TREE", "")
root = keep or os.path.join(work, "tree")

def generate():
    rnd = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "value", "index", "count", "buffer", "result",
             "config", "parse", "render", "update", "client", "server", "handle", "request",
             "stream", "token", "matrix", "vector", "window", "layout", "option", "status",
             "return", "static", "const", "struct", "import", "export", "module", "object",
             "string", "number", "format", "record", "writer", "reader", "signal", "thread"]
    exts = (["c"] * 4 + ["h"] * 4 + ["js"] * 14 + ["ts"] * 10 + ["py"] * 10 + ["go"] * 8 +
            ["rs"] * 5 + ["java"] * 6 + ["md"] * 8 + ["json"] * 8 + ["txt"] * 7 + ["yml"] * 4 +
            ["css"] * 4 + ["html"] * 4 + ["sh"] * 4)
    def content():
        lines = []
        for _ in range(rnd.randint(10, 45)):
            lines.append("    " * rnd.randint(0, 3) +
                         " ".join(rnd.choice(words) for _ in range(rnd.randint(2, 7))) + ";")
        r = rnd.random()
        if r < 1 / 300:
            lines.insert(rnd.randrange(len(lines)), "// TODO(perf): needle_literal here")
        elif r < 1 / 300 + 1 / 400:
            lines.insert(rnd.randrange(len(lines)),
                         "x = needle_%s_%02d;" % (rnd.choice(words), rnd.randint(0, 99)))
        return "\n".join(lines) + "\n"
    def put(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content())
    count = 0
    for i in range(95000):
        d = "src%02d/mod%02d/part%02d" % (rnd.randrange(25), rnd.randrange(20), rnd.randrange(20))
        put(os.path.join(root, d, "%s_%d.%s" % (rnd.choice(words), i, rnd.choice(exts))))
        count += 1
    for i in range(2500):  # never searched: .git and node_modules at any depth
        put(os.path.join(root, ".git/objects/%02x/obj%d.c" % (i % 256, i)))
        put(os.path.join(root, "node_modules/pkg%d/index%d.c" % (i % 100, i)))
        count += 2
    return count

class Helper:
    def __init__(self, with_tool):
        tok = os.path.join(work, "token")
        with open(tok, "w") as f:
            f.write("bench-token-0123456789abcdef\n")
        env = dict(os.environ)
        if not with_tool:
            env["PATH"] = "/nonexistent-dir"
        self.proc = subprocess.Popen([helper, "--token-file", tok, "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        banner = self.proc.stdout.readline().decode()
        self.port = int(banner.split("port=")[1].split()[0])
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)
    def post(self, endpoint, body):
        self.conn.request("POST", endpoint, json.dumps(body),
                          {"Authorization": "Bearer bench-token-0123456789abcdef"})
        r = self.conn.getresponse()
        data = r.read()
        assert r.status == 200, data
        return json.loads(data)
    def cpu_seconds(self):
        # user + system time of the helper and of the children it has reaped (the tool)
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    def peak_rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    def stop(self):
        self.proc.terminate()
        self.proc.wait()

def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

def timed(fn, cpu):
    """Median wall time and mean CPU time of REPS warm runs."""
    fn()  # warm: page cache, directory cache
    times = []
    c0 = cpu()
    for _ in range(REPS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), (cpu() - c0) / REPS

def run(cmd, cwd=None):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

rows = []
def compare(name, helper, ours, theirs, target):
    (a, ca), (b, cb) = timed(ours, helper.cpu_seconds), timed(theirs, children_cpu)
    ratio = a / b
    rows.append((name, a, b, ratio, target))
    print("%-38s helper %7.0f ms (cpu %5.0f ms)  reference %7.0f ms (cpu %5.0f ms)  "
          "ratio %.2f (target <= %.1f) %s" %
          (name, a * 1000, ca * 1000, b * 1000, cb * 1000, ratio, target,
           "ok" if ratio <= target else "MISSED"), flush=True)

try:
    if keep and os.path.exists(os.path.join(root, ".complete")):
        print("tree: reusing %s" % root)
    else:
        t = time.perf_counter()
        n = generate()
        if keep:
            open(os.path.join(root, ".complete"), "w").close()
        print("tree: %d files in %s (generated in %.0f s)" % (n, root, time.perf_counter() - t))

    walk = Helper(with_tool=False)
    glob_req = {"path": root, "pattern": "*.c", "limit": 5000}
    g = walk.post("/v1/fs/glob", glob_req)
    found = run(["find", root, "(", "-name", ".git", "-o", "-name", "node_modules", ")", "-prune",
                 "-o", "-type", "f", "-name", "*.c", "-print"]).splitlines()
    assert g["backend"] == "walk" and not g["truncated"] and len(g["files"]) == len(found), \
        (len(g["files"]), len(found))
    print("glob *.c: %d files (same as find)" % len(found))
    compare("glob *.c: walker vs find", walk,
            lambda: walk.post("/v1/fs/glob", glob_req),
            lambda: run(["find", root, "(", "-name", ".git", "-o", "-name", "node_modules", ")",
                         "-prune", "-o", "-type", "f", "-name", "*.c", "-print"]), 1.2)

    patterns = [("literal", "needle_literal"), ("class", "needle_[a-z]+_[0-9]{2}")]
    for label, pat in patterns:
        for ctx in (0, 2):
            req = {"path": root, "pattern": pat, "context": ctx, "limit": 1000}
            grep = ["grep", "-rnE", "--exclude-dir=.git", "--exclude-dir=node_modules"]
            if ctx:
                grep += ["-C", str(ctx)]
            grep += ["-e", pat, root]
            s = walk.post("/v1/fs/search", req)
            if ctx == 0:
                hits = len(run(grep).splitlines())
                assert not s["truncated"] and len(s["matches"]) == hits, (len(s["matches"]), hits)
                print("search %s: %d matches (same as grep)" % (label, hits))
            compare("search %s context %d: walk vs grep" % (label, ctx), walk,
                    lambda: walk.post("/v1/fs/search", req), lambda: run(grep), 1.0)
    rss = walk.peak_rss_mib()
    print("peak resident memory of the helper over the built-in runs: %.1f MiB (target < 64) %s" %
          (rss, "ok" if rss < 64 else "MISSED"))
    walk.stop()

    rg = shutil.which("rg")
    if not rg:
        print("rg not installed: tool comparisons skipped")
    else:
        tool = Helper(with_tool=True)
        base = ["--hidden", "--no-messages"]
        compare("glob *.c: helper(rg) vs rg --files", tool,
                lambda: tool.post("/v1/fs/glob", glob_req),
                lambda: run([rg, "--files"] + base + ["-g", "**/*.c", "-g", "!.git", "-g",
                                                      "!node_modules"], cwd=root), 1.2)
        for label, pat in patterns:
            for ctx in (0, 2):
                req = {"path": root, "pattern": pat, "context": ctx, "limit": 1000}
                args = [rg, "--json"] + base + ["-g", "!.git", "-g", "!node_modules"]
                if ctx:
                    args += ["--context", str(ctx)]
                args += ["-e", pat, "."]
                s = tool.post("/v1/fs/search", req)
                assert s["backend"] == "rg" and not s["truncated"]
                compare("search %s context %d: helper(rg) vs rg" % (label, ctx), tool,
                        lambda: tool.post("/v1/fs/search", req),
                        lambda: run(args, cwd=root), 1.2)
        tool.stop()
    missed = [r[0] for r in rows if r[3] > r[4]]
    print("all targets met" if not missed else "missed: " + "; ".join(missed))
finally:
    shutil.rmtree(work, ignore_errors=True)
EOF
