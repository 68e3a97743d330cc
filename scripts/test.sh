#!/usr/bin/env bash
# Sets everything up and runs every test: the page's logic tests, the normal build with every
# test (the real window under Xvfb among them) and the page's browser tests, then the
# sanitizer builds (ASan + UBSan over every test but the GUI ones; TSan over the tests labelled
# "concurrent"). Screenshots are kept in build/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
# The page first: the program embeds its build.
scripts/web.sh build
scripts/web.sh test

scripts/build.sh release
ctest --test-dir build --output-on-failure -j2
DZ_BIN_DIR="$PWD/build/bin" scripts/web-e2e.sh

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
