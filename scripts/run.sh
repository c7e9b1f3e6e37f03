#!/usr/bin/env bash
# Starts the helper in the foreground with a fresh token file (mode 0600) and prints, after its
# banner, a curl line for /v1/hello that reads the token from that file. Ctrl-C stops it.
# Extra arguments go to the helper; PORT picks the port (default: the system's choice).
set -euo pipefail
binary=${1:?usage: run.sh BINARY [helper options]}
shift

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$dir/token")

"$binary" --token-file "$dir/token" --port "${PORT:-0}" "$@" | while IFS= read -r line; do
  echo "$line"
  if [[ $line =~ port=([0-9]+) ]]; then
    echo "curl -H \"Authorization: Bearer \$(cat $dir/token)\" http://127.0.0.1:${BASH_REMATCH[1]}/v1/hello"
  fi
done
