# Shared by the benchmark scripts (sourced, not run).

# The port from the helper's banner in BANNER, once the banner is there (up to 5 s). If the
# helper did not start, says so with its log LOG on standard error and fails.
helper_port() {  # BANNER LOG
  for _ in $(seq 100); do grep -q port= "$1" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$1")
  [ -n "$port" ] || { echo "the helper did not start" >&2; cat "$2" >&2; return 1; }
  echo "$port"
}
