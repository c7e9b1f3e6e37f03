#!/usr/bin/env bash
# The file endpoints against their yardsticks, all on 127.0.0.1:
#   read   1 GiB from the page cache: helper /v1/fs/read vs nginx sendfile (curl to /dev/null)
#   write  1 GiB: helper /v1/fs/write (with fsync) vs nginx WebDAV PUT (temp file + rename)
#   memory the helper's peak resident set over those reads and writes
#   stat   one /v1/fs/stat of 512 paths vs the same lstat+access calls in a plain loop
#   list   /v1/fs/list of 100,000 entries vs find DIR -maxdepth 1 -printf '%s %T@\n'
# Usage: bench/fs.sh BUILD-DIR   (needs curl, nginx-light, wrk, hyperfine, python3; builds
# nothing; puts about 3 GiB under ${TMPDIR:-/tmp} while it runs). Figures are noisy on a
# shared machine: each transfer is run three times and the best is reported.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$(cd "${1:?usage: bench/fs.sh BUILD-DIR}" && pwd)
helper=$build/pliv-helper
statLoop=$build/bench/stat_loop
for tool in curl nginx wrk hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "fs.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$helper" ] && [ -x "$statLoop" ] || { echo "fs.sh: build pliv-helper and stat_loop first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pliv-fs-bench.XXXXXX")
helperPid="" nginxPid=""
cleanup() {
  [ -n "$helperPid" ] && kill "$helperPid" 2>/dev/null && wait "$helperPid" 2>/dev/null
  [ -n "$nginxPid" ] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data/put" "$work/data/.nginx-body" "$work/nginx" "$work/list"

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- the helper -------------------------------------------------------------------------------
token=bench-token-0123456789abcdef
printf '%s\n' "$token" >"$work/token"
"$helper" --token-file "$work/token" --port 0 >"$work/banner" 2>"$work/helper.log" &
helperPid=$!
hport=$(helper_port "$work/banner" "$work/helper.log")
auth="Authorization: Bearer $token"
hurl=http://127.0.0.1:$hport

# --- nginx ------------------------------------------------------------------------------------
nport=$(freePort)
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/data/.nginx-body;
  server {
    listen 127.0.0.1:$nport;
    root $work/data;
    client_max_body_size 0;
    location /put/ { dav_methods PUT; create_full_put_path on; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginxPid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.05; done
nurl=http://127.0.0.1:$nport

mib() { python3 -c "print(f'{$1/1048576:.0f}')"; }
best() { sort -g | tail -1; }
# speed download|upload CURL-ARGS...: bytes per second of one transfer that must succeed.
speed() {
  local what=$1 out
  shift
  out=$(curl -s -o /dev/null -w "%{http_code} %{speed_$what}" "$@")
  case $out in
    2*) echo "${out#* }" ;;
    *) echo "fs.sh: HTTP ${out% *} from curl $*" >&2; return 1 ;;
  esac
}

# --- read -------------------------------------------------------------------------------------
big=$work/data/big
head -c 1G /dev/zero >"$big"
cat "$big" >/dev/null  # into the page cache
hr=() nr=()
for _ in 1 2 3; do
  s=$(speed download -H "$auth" "$hurl/v1/fs/read?path=$big"); hr+=("$s")
  s=$(speed download "$nurl/big"); nr+=("$s")
done
hRead=$(printf '%s\n' "${hr[@]}" | best) nRead=$(printf '%s\n' "${nr[@]}" | best)

# --- write ------------------------------------------------------------------------------------
hw=() nw=()
for _ in 1 2 3; do
  rm -f "$work/data/put/"*; sync
  s=$(speed upload -H "$auth" -H 'Expect:' -T "$big" "$hurl/v1/fs/write?path=$work/data/put/helper-out")
  hw+=("$s")
  rm -f "$work/data/put/"*; sync
  s=$(speed upload -H 'Expect:' -T "$big" "$nurl/put/nginx-out"); nw+=("$s")
done
hWrite=$(printf '%s\n' "${hw[@]}" | best) nWrite=$(printf '%s\n' "${nw[@]}" | best)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$helperPid/status")
rm -f "$work/data/put/"* "$big"

# --- stat -------------------------------------------------------------------------------------
{ find /usr/include -maxdepth 3 2>/dev/null || true; } | head -512 >"$work/paths"
python3 - "$work/paths" "$work/stat.json" <<'EOF'
import json, sys
paths = [p for p in open(sys.argv[1]).read().split("\n") if p]
open(sys.argv[2], "w").write(json.dumps({"paths": paths}))
EOF
cat >"$work/stat.lua" <<EOF
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
local f = io.open("$work/stat.json")
wrk.body = f:read("*a")
f:close()
EOF
loopUs=$("$statLoop" "$work/paths" 3)
# wrk sends a ready body and skips the answer's JSON: a client that encodes and decodes JSON
# (the shared harness's Python one takes about 0.8 ms for 512 paths) adds that to every request.
rps=$(wrk -t1 -c1 -d5s -s "$work/stat.lua" "$hurl/v1/fs/stat" | awk '/Requests\/sec/ {print $2}')
statUs=$(python3 -c "print(f'{1e6/$rps:.1f}')")

# --- list -------------------------------------------------------------------------------------
(cd "$work/list" && seq -f 'entry-%06g.txt' 1 100000 | xargs touch)
hyperfine -N -w 2 -r 10 --export-json "$work/list.json" \
  "find $work/list -maxdepth 1 -printf '%s %T@\n'" \
  "curl -s -o /dev/null -H '$auth' -d '{\"path\":\"$work/list\"}' $hurl/v1/fs/list" >/dev/null
read -r findMs listMs < <(python3 -c "
import json; r = json.load(open('$work/list.json'))['results']
print(f\"{r[0]['mean']*1000:.0f} {r[1]['mean']*1000:.0f}\")")

# --- figures ----------------------------------------------------------------------------------
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
printf 'read 1 GiB     helper %s MiB/s   nginx %s MiB/s   helper/nginx %s (want >= 0.95)\n' \
  "$(mib "$hRead")" "$(mib "$nRead")" "$(ratio "$hRead" "$nRead")"
printf 'write 1 GiB    helper %s MiB/s (fsync)   nginx PUT %s MiB/s   helper/nginx %s (want >= 1.00)\n' \
  "$(mib "$hWrite")" "$(mib "$nWrite")" "$(ratio "$hWrite" "$nWrite")"
printf 'peak RSS       helper %s KiB over the reads and writes (want < 16384)\n' "$peak"
printf 'stat 512       helper %s us/request   lstat+access loop %s us   ratio %s (want <= 1.3)\n' \
  "$statUs" "$loopUs" "$(ratio "$statUs" "$loopUs")"
printf 'list 100000    helper %s ms   find %s ms   ratio %s (want <= 1.5)\n' \
  "$listMs" "$findMs" "$(ratio "$listMs" "$findMs")"
