#!/usr/bin/env bash
# Trees in one stream against the system's tar and zstd, all on 127.0.0.1:
#   archive   GET /v1/fs/archive of the corpus with Accept-Encoding zstd, read to /dev/null,
#             vs tar -cf - | zstd -1 to /dev/null (bar: at most 1.2x its time)
#   extract   POST /v1/fs/extract of the corpus's .tar.zst into a new directory vs
#             zstd -d | tar -x into a new directory (bar: at most 1.2x its time), and vs the same
#             followed by sync -f (the helper makes its new tree durable before it renames it
#             into place; tar does not); the helper's sync calls are counted with strace
#   existing  the same extraction into an existing directory (each file through a synced
#             temporary file and a rename, as a write does), for reference: one run, as it is
#             bound by the disk's fsync time
# The corpus is a generated source-like tree: 200 directories of 60 text files (1-48 KiB) and
# a few larger binary files, about 400 MB. Each figure is the best of three warm runs; the
# machine may be shared, so the ratios compare runs made one right after the other.
# Usage: bench/trees.sh BUILD-DIR   (needs curl, tar, zstd; strace for the sync count).
# BENCH_TREE=DIR keeps the generated corpus in DIR and reuses it on later runs.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: bench/trees.sh BUILD-DIR}" && pwd)
helper=$build/pliv-helper
[ -x "$helper" ] || { echo "trees.sh: build pliv-helper first" >&2; exit 1; }
for tool in curl tar zstd; do
  command -v $tool >/dev/null || { echo "trees.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pliv-trees-bench.XXXXXX")
helperPid=""
cleanup() {
  [ -n "$helperPid" ] && kill "$helperPid" 2>/dev/null && wait "$helperPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

corpus=${BENCH_TREE:-$work/corpus}
if [ ! -d "$corpus" ]; then
  python3 - "$corpus" <<'EOF'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(3)
words = ["alpha", "beta", "value", "index", "count", "buffer", "result", "config", "parse",
         "render", "update", "client", "server", "handle", "request", "return", "static"]
for d in range(200):
    sub = os.path.join(root, "pkg%03d" % (d // 20), "mod%03d" % d)
    os.makedirs(sub)
    for f in range(60):
        lines = []
        for i in range(rnd.randint(30, 1500)):
            lines.append("  %s_%d = %s(%s, %d);" % (rnd.choice(words), i, rnd.choice(words),
                                                  rnd.choice(words), rnd.randint(0, 99999)))
        with open(os.path.join(sub, "file%02d.c" % f), "w") as out:
            out.write("\n".join(lines) + "\n")
for b in range(8):
    with open(os.path.join(root, "blob%d.bin" % b), "wb") as out:
        out.write(os.urandom(8 << 20))
EOF
fi
size=$(du -sb "$corpus" | cut -f1)
files=$(find "$corpus" -type f | wc -l)
echo "corpus: $files files, $((size >> 20)) MiB in $corpus"

token=bench-token-0123456789abcdef
printf '%s\n' "$token" >"$work/token"
"$helper" --token-file "$work/token" --port 0 >"$work/banner" 2>"$work/helper.log" &
helperPid=$!
hport=$(helper_port "$work/banner" "$work/helper.log")
auth="Authorization: Bearer $token"
hurl=http://127.0.0.1:$hport

now() { date +%s.%N; }
# Seconds taken by the command, best of three; `prepare` (a function name or :) runs before
# each, untimed.
best() {
  local prepare=$1
  shift
  local bestTime=""
  for _ in 1 2 3; do
    $prepare
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    bestTime=$(awk -v a="$bestTime" -v b="$(awk -v x="$t0" -v y="$t1" 'BEGIN{print y-x}')" \
      'BEGIN{ if (a == "" || b < a) print b; else print a }')
  done
  echo "$bestTime"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }

# --- archive ----------------------------------------------------------------------------------
tar -cf - -C "$corpus" . >/dev/null  # warm the page cache
helperArchive() {
  curl -sf -H "$auth" -H 'Accept-Encoding: zstd' "$hurl/v1/fs/archive?path=$corpus" -o /dev/null
}
tarArchive() { tar -cf - -C "$corpus" . | zstd -1 -q -c >/dev/null; }
tHelper=$(best : helperArchive)
tTar=$(best : tarArchive)
echo "archive: helper ${tHelper}s, tar | zstd -1 ${tTar}s: helper takes $(ratio "$tHelper" "$tTar")x its time"

# --- extract ----------------------------------------------------------------------------------
curl -sf -H "$auth" -H 'Accept-Encoding: zstd' "$hurl/v1/fs/archive?path=$corpus" -o "$work/corpus.tar.zst"
out=$work/out
dropOut() { rm -rf "$out"; sync -f "$work"; }
helperExtract() {
  curl -sf -H "$auth" -H 'Content-Encoding: zstd' -X POST -T "$work/corpus.tar.zst" \
    "$hurl/v1/fs/extract?path=$out" -o "$work/answer"
}
tarExtract() { mkdir "$out" && zstd -d -q -c "$work/corpus.tar.zst" | tar -xf - -C "$out"; }
tarExtractSync() { tarExtract && sync -f "$out"; }
tHelper=$(best dropOut helperExtract)
[ "$(find "$out" -type f | wc -l)" = "$files" ] || { echo "trees.sh: extraction lost files" >&2; exit 1; }
tTar=$(best dropOut tarExtract)
tTarSync=$(best dropOut tarExtractSync)
echo "extract (new directory): helper ${tHelper}s, zstd -d | tar -x ${tTar}s ($(ratio "$tHelper" "$tTar")x), with sync -f ${tTarSync}s ($(ratio "$tHelper" "$tTarSync")x)"
if command -v strace >/dev/null; then
  dropOut
  strace -f -qq -e trace=fsync,fdatasync,syncfs,sync_file_range -c -o "$work/strace" -p "$helperPid" &
  tracer=$!
  sleep 1
  helperExtract
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  echo "extract (new directory) sync calls: $(awk '$NF ~ /^(fsync|fdatasync|syncfs|sync_file_range)$/ {printf "%s %s  ", $NF, $4}' "$work/strace")"
fi

# --- existing ---------------------------------------------------------------------------------
dropExisting() { rm -rf "$out"; mkdir "$out"; sync -f "$work"; }
once() {
  local prepare=$1
  shift
  $prepare
  local t0
  t0=$(now)
  "$@" >/dev/null
  awk -v x="$t0" -v y="$(now)" 'BEGIN{print y-x}'
}
tExisting=$(once dropExisting helperExtract)
echo "extract (existing directory, every file synced): helper ${tExisting}s, $files files"
