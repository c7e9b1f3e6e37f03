#!/usr/bin/env bash
# Runs every fuzz target in BUILD/fuzz for SECONDS on a scratch copy of its corpus (new inputs
# do not land in the repository), JOBS targets at once (each is one busy thread). A crash input
# is kept in fuzz/crashes/ and fails the run: add it to the target's corpus and write a
# regression test for it.
set -euo pipefail
build=${1:?usage: fuzz.sh BUILD_DIR SECONDS [JOBS]}
seconds=${2:-30}
jobs=${3:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$root/fuzz/crashes"

# One target's run; its outcome goes to $scratch/NAME.status, its report to $scratch/NAME.log.
fuzz_one() {
  local target=$1 name
  name=$(basename "$target")
  # The time one input may take before it counts as a hang: the screen's emulator must answer
  # at once whatever it is fed.
  local limit=10
  [ "$name" = screen_fuzz ] && limit=2
  mkdir -p "$scratch/$name"
  cp "$root/fuzz/corpus/$name"/* "$scratch/$name"/ 2>/dev/null || true
  if "$target" "$scratch/$name" -max_total_time="$seconds" -max_len=60000 -timeout="$limit" \
       -artifact_prefix="$root/fuzz/crashes/$name-" -print_final_stats=1 \
       > "$scratch/$name.log" 2>&1; then
    echo ok > "$scratch/$name.status"
  else
    echo failed > "$scratch/$name.status"
  fi
}

targets=()
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] && targets+=("$target")
done
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

# The reports in the targets' order, whichever finished first.
status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ "$(cat "$scratch/$name.status" 2>/dev/null)" = ok ]; then
    execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$scratch/$name.log")
    rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$scratch/$name.log")
    echo "fuzz $name: ${execs:-?} runs, ${rate:-?}/s, no crash"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$scratch/$name.log"; status=1
  fi
done
exit $status
