#!/usr/bin/env bash
# Sets everything up and runs every test: the page's logic tests, the normal build with every
# test (the real window under Xvfb among them) and the page's browser tests, then the
# sanitizer builds (ASan + UBSan over every test but the GUI ones; TSan over the tests labelled
# "concurrent"), and the fuzzers for a short while. Screenshots are kept in build/artifacts/.
# Each stage prints its time, and a summary of all stages closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."

run_start=$SECONDS
stage_times=()
# Processor seconds (user + system) of the child processes this script has waited for so far.
clock_ticks=$(getconf CLK_TCK)
cpu_seconds() {
  awk -v hz="$clock_ticks" '{ sub(/.*\) /, ""); printf "%d", ($14 + $15) / hz }' "/proc/$$/stat"
}
stage() {
  local name="$1" start=$SECONDS cpu_start
  cpu_start=$(cpu_seconds)
  shift
  echo "== stage: $name"
  "$@"
  local took=$((SECONDS - start)) cpu=$(($(cpu_seconds) - cpu_start))
  stage_times+=("$(printf '%-24s %5d s  %6d s of processor time' "$name" "$took" "$cpu")")
  echo "== stage: $name done in ${took} s (${cpu} s of processor time)"
}
summary() {
  local status=$?
  echo "== stage times"
  local line
  for line in "${stage_times[@]}"; do echo "   $line"; done
  echo "   total                    $((SECONDS - run_start)) s  $(printf '%6d' "$(cpu_seconds)") s of processor time"
  return $status
}
trap summary EXIT

concurrent_tests() {
  ctest --test-dir build/tsan -N -L concurrent | sed -n 's/^ *Test *#[0-9]*: //p'
}
build_tsan() {
  scripts/build.sh tsan --configure-only
  # Only what the concurrent tests need (each test is named after its executable).
  local targets
  mapfile -t targets < <(concurrent_tests)
  ninja -C build/tsan "${targets[@]}"
}

stage deps scripts/deps.sh
# The page first: the program embeds its build.
stage web-build scripts/web.sh build
stage web-test scripts/web.sh test

stage build scripts/build.sh release
stage ctest ctest --test-dir build --output-on-failure -j2
stage web-e2e env DZ_BIN_DIR="$PWD/build/bin" scripts/web-e2e.sh

if [ "${DZ_SKIP_SANITIZERS:-}" = "1" ]; then
  exit 0
fi

stage asan-build scripts/build.sh asan
stage asan-ctest env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j2 -LE no-sanitizer

stage tsan-build build_tsan
stage tsan-ctest env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j2 -L concurrent

# The libFuzzer targets (clang, ASan + UBSan): each replays its seed corpus, then fuzzes 20 s.
stage fuzz scripts/fuzz.sh 20
