#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build, then the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/build.sh release
ctest --test-dir build --output-on-failure -j2

if [ "${DZ_SKIP_SANITIZERS:-}" != "1" ]; then
  scripts/build.sh asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j2 -LE no-sanitizer
  scripts/build.sh tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan --output-on-failure -j2 -L concurrent
fi
