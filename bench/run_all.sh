#!/usr/bin/env bash
# Runs every benchmark against the build in $1.
set -euo pipefail
build=${1:?usage: run_all.sh BUILD_DIR}
here=$(dirname "$0")
for script in "$here"/*.sh; do
  case "$(basename "$script")" in run_all.sh | lib.sh) continue ;; esac
  echo "== $(basename "$script" .sh)"
  "$script" "$build"
done
for micro in "$build"/bench/*_bench; do
  [ -x "$micro" ] && { echo "== $(basename "$micro")"; "$micro" --benchmark_min_time=0.2; }
done
