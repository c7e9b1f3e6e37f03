#!/usr/bin/env bash
# Service frame figures: heartbeat rate against nginx serving a fixed tiny JSON answer (wrk, 8
# keep-alive connections, same run), exec-to-banner time, idle resident memory, stripped size.
# Usage: bench/frame.sh BUILD_DIR   (needs wrk and nginx: BOOTSTRAP_BENCH=1 scripts/bootstrap.sh)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: frame.sh BUILD_DIR}
binary=$build/pliv-helper
seconds=${SECONDS_PER_RUN:-10}
work=$(mktemp -d)
helper_pid=""; nginx_pid=""
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token=0123456789abcdef0123456789abcdef
printf '%s\n' "$token" > "$work/token"; chmod 600 "$work/token"

# --- the helper
"$binary" --token-file "$work/token" > "$work/banner" 2> "$work/log" &
helper_pid=$!
port=$(helper_port "$work/banner" "$work/log")
curl -fsS -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/heartbeat" > /dev/null
idle_rss=$(awk '/VmRSS/ {print $2}' "/proc/$helper_pid/status")

# --- nginx with the same answer
nginx_port=$((port + 1)); while ss -ltn | grep -q ":$nginx_port "; do nginx_port=$((nginx_port + 1)); done
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type "application/json; charset=utf-8"; return 200 '{"ok":true}\n'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$nginx_port/" > /dev/null 2>&1 && break; sleep 0.05; done

# The rate moves a lot from run to run on a small virtual machine; the server's processor time
# per request (user and system, from /proc) moves much less and shows where a change went.
ticks() { local sum=0 pid; for pid in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done; echo "$sum"; }
# rate PIDS URL [wrk options]: prints "REQ_PER_SEC MICROSECONDS_PER_REQUEST"
rate() {
  local pids=$1; shift
  local before after out
  before=$(ticks $pids)
  out=$(wrk -t2 -c8 -d"${seconds}s" "$@")
  after=$(ticks $pids)
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, t / hz * 1e6 / n}' <<< "$out"
}
read -r helper_rate helper_us < <(rate "$helper_pid" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/heartbeat")
read -r nginx_rate nginx_us < <(rate "$(pgrep -P "$nginx_pid" | tr '\n' ' ')" "http://127.0.0.1:$nginx_port/")

# --- exec to banner, median of 51 starts
banner_ms=$(python3 - "$binary" "$work/token" <<'PY'
import subprocess, sys, time, statistics
times = []
for _ in range(51):
    t0 = time.perf_counter()
    p = subprocess.Popen([sys.argv[1], "--token-file", sys.argv[2]], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdout.readline()
    times.append((time.perf_counter() - t0) * 1000)
    p.kill(); p.wait()
print(f"{statistics.median(times):.2f}")
PY
)

strip -o "$work/stripped" "$binary"
stripped=$(stat -c %s "$work/stripped")

echo "heartbeat rate (wrk, 8 connections, ${seconds}s): helper ${helper_rate} req/s, nginx ${nginx_rate} req/s, ratio $(python3 -c "print(f'{$helper_rate/$nginx_rate:.2f}')")"
echo "server processor time per heartbeat: helper ${helper_us} µs, nginx ${nginx_us} µs"
echo "exec to banner, median of 51: ${banner_ms} ms"
echo "idle resident memory: ${idle_rss} KiB"
echo "stripped static binary: ${stripped} bytes ($(file -b "$binary" | cut -d, -f1-4 | tr -d '\n'); $(ldd "$binary" 2>&1 | tr -d '\t'))"
