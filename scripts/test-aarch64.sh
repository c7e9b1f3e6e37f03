#!/usr/bin/env bash
# Runs end-to-end tests against the aarch64 binary under qemu-aarch64-static: the native test
# programs of BUILD start CROSS_BUILD/pliv-helper through the emulator (PLIV_TEST_HELPER and
# PLIV_TEST_EMULATOR, read by tests/testing.cpp). Extra arguments go to ctest.
set -euo pipefail
build=${1:?usage: test-aarch64.sh BUILD_DIR CROSS_BUILD_DIR [ctest arguments]}
cross=${2:?usage: test-aarch64.sh BUILD_DIR CROSS_BUILD_DIR [ctest arguments]}
shift 2
export PLIV_TEST_HELPER
PLIV_TEST_HELPER=$(cd "$cross" && pwd)/pliv-helper
export PLIV_TEST_EMULATOR=qemu-aarch64-static
file -b "$PLIV_TEST_HELPER" | grep -q 'ARM aarch64' ||
  { echo "test-aarch64: $PLIV_TEST_HELPER is not an aarch64 binary" >&2; exit 1; }
cd "$build"
# The end-to-end tests (label e2e): they are the ones that start the binary. Left out: the one
# test of a failing process start. qemu-user runs posix_spawn's vfork-style clone as a plain
# fork, so the failed exec of a missing program shows as a child exiting with status 127 rather
# than as spawn's error; on aarch64 hardware the error is reported as on x86-64.
ctest --output-on-failure -L e2e -E '^tasksStartFailure\.' "$@"
