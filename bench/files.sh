#!/usr/bin/env bash
# File management and compressed transfers against their yardsticks, all on 127.0.0.1:
#   hash    /v1/fs/hash of a 1 GiB file (page cache) vs sha256sum
#   copy    /v1/fs/copy of a 1 GiB file (synced temporary file + rename) vs cp --reflink=auto,
#           and vs cp followed by an fsync of the copy (sync FILE), which is the same work
#   remove  /v1/fs/remove of a 100,000-file tree (100 directories of 1,000) vs rm -rf
#   read    /v1/fs/read of a 100 MiB source-text file with Accept-Encoding zstd (and gzip):
#           bytes on the wire as a share of the file, and throughput, beside the zstd and
#           gzip command-line tools at the same level compressing the same file to /dev/null
#           (the machine's own speed of that compression in the same run)
# Usage: bench/files.sh BUILD-DIR   (needs curl and coreutils; builds nothing; puts about
# 2.3 GiB under ${TMPDIR:-/tmp} while it runs). Figures are noisy on a shared machine: each
# figure is the best of three, and the ratios compare runs made one right after the other.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: bench/files.sh BUILD-DIR}" && pwd)
helper=$build/pliv-helper
[ -x "$helper" ] || { echo "files.sh: build pliv-helper first" >&2; exit 1; }
command -v curl >/dev/null || { echo "files.sh: curl is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pliv-files-bench.XXXXXX")
helperPid=""
cleanup() {
  [ -n "$helperPid" ] && kill "$helperPid" 2>/dev/null && wait "$helperPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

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
call() {  # ROUTE JSON: the answer must be 200
  local code
  code=$(curl -s -o "$work/answer" -w '%{http_code}' -H "$auth" -d "$2" "$hurl$1")
  [ "$code" = 200 ] || { echo "files.sh: $1 answered $code: $(cat "$work/answer")" >&2; exit 1; }
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }

# --- hash -------------------------------------------------------------------------------------
big=$work/big
head -c $((1 << 30)) /dev/urandom >"$big"
cat "$big" >/dev/null
tHash=$(best : call /v1/fs/hash "{\"paths\":[\"$big\"]}")
tSum=$(best : sha256sum "$big")
want=$(sha256sum "$big" | cut -c1-64)
grep -q "\"sha256\":\"$want\"" "$work/answer" || { echo "files.sh: wrong digest" >&2; exit 1; }
echo "hash 1 GiB: helper ${tHash}s, sha256sum ${tSum}s: helper is $(ratio "$tSum" "$tHash")x as fast"

# --- copy -------------------------------------------------------------------------------------
dropCopy() { rm -f "$work/copy"; sync -f "$work"; }
tCopy=$(best dropCopy call /v1/fs/copy "{\"from\":\"$big\",\"to\":\"$work/copy\"}")
tCp=$(best dropCopy cp --reflink=auto "$big" "$work/copy")
cpSync() { cp --reflink=auto "$big" "$work/copy" && sync "$work/copy"; }
tCpSync=$(best dropCopy cpSync)
cmp -s "$big" "$work/copy" || { echo "files.sh: the copy differs" >&2; exit 1; }
dropCopy
echo "copy 1 GiB: helper ${tCopy}s, cp --reflink=auto ${tCp}s ($(ratio "$tCopy" "$tCp")x its time)," \
  "cp + sync ${tCpSync}s ($(ratio "$tCopy" "$tCpSync")x)"
rm -f "$big"

# --- remove -----------------------------------------------------------------------------------
makeTree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  (cd "$work/tree" && for d in $(seq -w 0 99); do
    mkdir "d$d" && (cd "d$d" && touch $(seq -f 'f%04g' 0 999))
  done)
}
tRemove=$(best makeTree call /v1/fs/remove "{\"path\":\"$work/tree\",\"recursive\":true}")
grep -q '"removed":100101' "$work/answer" || { echo "files.sh: removed $(cat "$work/answer")" >&2; exit 1; }
tRm=$(best makeTree rm -rf "$work/tree")
echo "remove 100,000 files: helper ${tRemove}s, rm -rf ${tRm}s: $(ratio "$tRemove" "$tRm")x its time"

# --- compressed read --------------------------------------------------------------------------
text=$work/source.txt
size=$((100 << 20))
while [ ! -s "$text" ] || [ "$(stat -c %s "$text")" -lt "$size" ]; do
  find /usr/include -name '*.h' -type f -print0 | xargs -0 cat >>"$text" 2>/dev/null
done
truncate -s "$size" "$text"
cat "$text" >/dev/null
for enc in zstd gzip; do
  fetch() {
    curl -s -o /dev/null -w '%{size_download}\n' -H "$auth" -H "Accept-Encoding: $enc" \
      "$hurl/v1/fs/read?path=$text" >"$work/wire"
  }
  t=$(best : fetch)
  wire=$(cat "$work/wire")
  line="read 100 MiB source text, $enc: $(ratio "$wire" "$size") of the bytes on the wire,"
  line+=" $(awk -v s="$size" -v t="$t" 'BEGIN{printf "%.0f", s/t/1e6}') MB/s (${t}s)"
  if command -v "$enc" >/dev/null; then
    tTool=$(best : "$enc" -1 -c "$text")
    line+="; $enc -1 alone $(awk -v s="$size" -v t="$tTool" 'BEGIN{printf "%.0f", s/t/1e6}') MB/s"
  fi
  echo "$line"
done
tPlain=$(best : curl -s -o /dev/null -H "$auth" "$hurl/v1/fs/read?path=$text")
echo "read 100 MiB uncompressed: $(awk -v s="$size" -v t="$tPlain" 'BEGIN{printf "%.0f", s/t/1e6}') MB/s"
