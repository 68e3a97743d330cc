#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build, then the sanitizer builds
# (ASan + UBSan over every test; TSan over the tests labelled "concurrent").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/build.sh release
ctest --test-dir build --output-on-failure -j2

if [ "${DZ_SKIP_SANITIZERS:-}" = "1" ]; then
  exit 0
fi

scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j2 -LE no-sanitizer

# TSan: build only what the concurrent tests need (each test is named after its executable).
scripts/build.sh tsan --configure-only
mapfile -t concurrent < <(ctest --test-dir build/tsan -N -L concurrent | sed -n 's/^ *Test *#[0-9]*: //p')
ninja -C build/tsan "${concurrent[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j2 -L concurrent
