#!/usr/bin/env bash
# A resumable upload against a plain write of the same file, on 127.0.0.1:
#   write   one /v1/fs/write of a 1 GiB file (synced temporary file + rename); and the same
#           with ifMatch=absent, which hashes the content as an upload always does
#   upload  the same file through /v1/fs/upload in 16 parts of 64 MiB, with its size and
#           SHA-256 given, then the commit (which checks both, syncs and renames)
# Both bodies are sent by curl straight from files (the parts are cut beforehand, untimed); the
# parts by one curl over one connection.
# Usage: bench/upload.sh BUILD-DIR   (needs curl and coreutils; builds nothing; puts about
# 3 GiB under ${TMPDIR:-/tmp} while it runs). Each figure is the best of three, the two taken in
# turns; throughput is MiB per second of file content. The helper's CPU time (user and system,
# read from /proc) is given too, as the mean of the three runs of each.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: bench/upload.sh BUILD-DIR}" && pwd)
helper=$build/pliv-helper
[ -x "$helper" ] || { echo "upload.sh: build pliv-helper first" >&2; exit 1; }
command -v curl >/dev/null || { echo "upload.sh: curl is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pliv-upload-bench.XXXXXX")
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
seconds() {  # COMMAND…: its run time
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v x="$t0" -v y="$t1" 'BEGIN{print y-x}'
}
clockTicks=$(getconf CLK_TCK)
helperCPU() { awk -v t="$clockTicks" '{print ($14 + $15) / t}' "/proc/$helperPid/stat"; }
plus() { awk -v sum="$1" -v from="$2" -v to="$3" 'BEGIN{print sum + to - from}'; }
lower() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a == "" || b < a) print b; else print a }'; }
# Sends the file $2 as the body of a POST to $1; the answer must be 200 and lands in answer.
send() {
  local code
  code=$(curl -s -o "$work/answer" -w '%{http_code}' -H "$auth" -H 'Expect:' -X POST -T "$2" "$hurl$1")
  [ "$code" = 200 ] || { echo "upload.sh: $1 answered $code: $(cat "$work/answer")" >&2; exit 1; }
}
call() {  # ROUTE JSON
  local code
  code=$(curl -s -o "$work/answer" -w '%{http_code}' -H "$auth" -d "$2" "$hurl$1")
  [ "$code" = 200 ] || { echo "upload.sh: $1 answered $code: $(cat "$work/answer")" >&2; exit 1; }
}

size=$((1 << 30))
part=$((64 << 20))
big=$work/big
head -c $size /dev/urandom >"$big"
digest=$(sha256sum "$big" | cut -c1-64)
split -b $part -d -a 2 "$big" "$work/part."
partList=("$work"/part.??)
cat "$big" "${partList[@]}" >/dev/null
target=$work/target

dropTarget() { rm -f "$target"; sync -f "$work"; }
write() { send "/v1/fs/write?path=$target" "$big"; }
# The write that hashes its content too (ifMatch), as every upload does for its commit's answer.
writeHashed() { send "/v1/fs/write?path=$target&ifMatch=absent" "$big"; }
upload() {
  call /v1/fs/upload "{\"path\":\"$target\",\"size\":$size,\"sha256\":\"$digest\"}"
  local id offset=0 p codes  # no program started here but curl: only the transfers are timed
  id=$(sed -n 's/.*"upload":"\([0-9a-f]*\)".*/\1/p' "$work/answer")
  # The parts go one after another over one kept-alive connection, as a client sends them.
  local args=()
  for p in "${partList[@]}"; do
    args+=(-T "$p" -o "$p.answer" "$hurl/v1/fs/upload/$id?offset=$offset")
    offset=$((offset + part))
  done
  codes=$(curl -s -w '%{http_code}\n' -H "$auth" -H 'Expect:' -X POST "${args[@]}" | sort -u)
  [ "$codes" = 200 ] || { echo "upload.sh: a part answered $codes" >&2; exit 1; }
  call "/v1/fs/upload/$id/commit" ""
  grep -q "\"sha256\":\"$digest\"" "$work/answer" || { echo "upload.sh: wrong digest" >&2; exit 1; }
}

# Taken in turns, so that a change in the machine's load meets both alike.
tWrite="" tHashed="" tUpload=""
cWrite=0 cHashed=0 cUpload=0
for _ in 1 2 3; do
  dropTarget
  c0=$(helperCPU)
  tWrite=$(lower "$tWrite" "$(seconds write)")
  cWrite=$(plus "$cWrite" "$c0" "$(helperCPU)")
  dropTarget
  c0=$(helperCPU)
  tHashed=$(lower "$tHashed" "$(seconds writeHashed)")
  cHashed=$(plus "$cHashed" "$c0" "$(helperCPU)")
  dropTarget
  c0=$(helperCPU)
  tUpload=$(lower "$tUpload" "$(seconds upload)")
  cUpload=$(plus "$cUpload" "$c0" "$(helperCPU)")
done
cmp -s "$big" "$target" || { echo "upload.sh: the uploaded file differs" >&2; exit 1; }
mibs() { awk -v s="$1" -v n="$size" 'BEGIN{printf "%.0f", n / 1048576 / s}'; }
echo "write 1 GiB: ${tWrite}s ($(mibs "$tWrite") MiB/s)"
echo "write 1 GiB with ifMatch (hashed): ${tHashed}s ($(mibs "$tHashed") MiB/s)"
echo "upload 1 GiB in 16 parts of 64 MiB: ${tUpload}s ($(mibs "$tUpload") MiB/s)"
echo "upload throughput is $(awk -v a="$tWrite" -v b="$tUpload" 'BEGIN{printf "%.2f", a/b}')x the write's (bar: at least 0.9x)"
echo "upload throughput is $(awk -v a="$tHashed" -v b="$tUpload" 'BEGIN{printf "%.2f", a/b}')x the hashed write's"
perRun() { awk -v c="$1" 'BEGIN{printf "%.2f", c/3}'; }
echo "the helper's CPU per run: write $(perRun "$cWrite")s, hashed write $(perRun "$cHashed")s, upload $(perRun "$cUpload")s"
