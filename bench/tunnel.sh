#!/usr/bin/env bash
# Tunnels end to end, against a running helper on 127.0.0.1: 1 GiB from the client to a target
# and 1 GiB back, and the median round trip of a 64-byte request and its echo, each through a
# tunnel and over a direct loopback connection to the same target (bench/tunnel_load.cpp); and,
# when an SSH server can be started here (sshd and ssh installed), the same through `ssh -L`
# over loopback, with a private sshd on its own port, keys and configuration.
# Usage: bench/tunnel.sh BUILD_DIR     (builds nothing; one to two minutes)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=${1:?usage: bench/tunnel.sh BUILD_DIR}
binary=$build/pliv-helper
load=$build/bench/tunnel_load
floor=$build/bench/relay_floor  # the most any relay gets here, for reading the ratios
[ -x "$binary" ] && [ -x "$load" ] && [ -x "$floor" ] ||
  { echo "no helper, tunnel_load or relay_floor in $build" >&2; exit 1; }

work=$(mktemp -d)
helper_pid=
ssh_pids=()
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  for pid in "${ssh_pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -f "$work/ssh/sshd.pid" ] && kill "$(cat "$work/ssh/sshd.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token-$RANDOM$RANDOM$RANDOM
echo "$token" > "$work/token"
"$binary" --token-file "$work/token" --port 0 --idle-timeout 5m > "$work/banner" 2> "$work/log" &
helper_pid=$!
port=$(helper_port "$work/banner" "$work/log")
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ssh -L TARGET beside the tunnel: a private sshd for the current user, key login only.
sshd=$(command -v sshd || true)
[ -z "$sshd" ] && [ -x /usr/sbin/sshd ] && sshd=/usr/sbin/sshd
if [ -n "$sshd" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null &&
   command -v python3 >/dev/null; then
  mkdir -m 700 "$work/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user_key"
  cp "$work/ssh/user_key.pub" "$work/ssh/authorized_keys"
  sshd_port=$(free_port)
  target_port=$(free_port)
  forward_port=$(free_port)
  cat > "$work/ssh/sshd_config" <<CONFIG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
PidFile $work/ssh/sshd.pid
AuthorizedKeysFile $work/ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
CONFIG
  # As root, sshd wants its privilege separation directory.
  [ "$(id -u)" = 0 ] && mkdir -p /run/sshd
  "$sshd" -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log"
  for _ in $(seq 100); do accepts "$sshd_port" && break; sleep 0.05; done
  ssh -N -i "$work/ssh/user_key" -p "$sshd_port" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -L "$forward_port:127.0.0.1:$target_port" "$(id -un)@127.0.0.1" &
  ssh_pids+=($!)
  for _ in $(seq 100); do accepts "$forward_port" && break; sleep 0.05; done
  if accepts "$forward_port"; then
    "$load" "$port" "$token" "$target_port" "$forward_port"
    "$floor"
    exit 0
  fi
  echo "tunnel: ssh -L could not be set up (sshd log: $(tail -n 3 "$work/ssh/sshd.log" | tr '\n' ' ')); measured without it" >&2
else
  echo "tunnel: no SSH server here (sshd), so no ssh -L comparison" >&2
fi
"$load" "$port" "$token"
"$floor"
