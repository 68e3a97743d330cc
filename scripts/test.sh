#!/usr/bin/env bash
# Sets everything up and runs every test: the page's logic tests, the normal build with every
# test (the real window under Xvfb among them) and the page's browser tests, then the
# sanitizer builds (ASan + UBSan over every test but the GUI ones; TSan over the tests labelled
# "concurrent"), and the fuzzers for a short while. Screenshots are kept in build/artifacts/.
# Each stage prints its time, and a summary of all stages closes the run.
#
# Stages that need nothing from each other run side by side where one leaves processors idle:
# the build beside the page's logic tests, the fuzz build beside the tests and the browser
# tests, the TSan build beside the ASan tests. A stage in the background runs at a lower
# priority (the tests beside it keep their pace), its output is printed when it is waited for,
# and its time in the summary is its own.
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
# Starts a stage in the background: its output goes to a log printed by join_stage.
declare -A bg_pids=()
logs="$(mktemp -d "${TMPDIR:-/tmp}/dz-test-XXXXXX")"
background() {
  local name="$1"
  shift
  echo "== stage: $name started beside the next stages"
  (
    start=$SECONDS
    status=0
    renice -n 10 -p "$BASHPID" >/dev/null
    "$@" >"$logs/$name.log" 2>&1 </dev/null || status=$?
    awk -v hz="$clock_ticks" -v took=$((SECONDS - start)) \
      '{ sub(/.*\) /, ""); printf "%d %d\n", took, ($14 + $15) / hz }' "/proc/$BASHPID/stat" \
      >"$logs/$name.time"
    exit "$status"
  ) &
  bg_pids[$name]=$!
}
# Waits for a background stage, prints its output and its time; fails as the stage failed.
join_stage() {
  local name="$1" status=0 took cpu
  wait "${bg_pids[$name]}" || status=$?
  unset "bg_pids[$name]"
  echo "== stage: $name (from the background)"
  cat "$logs/$name.log"
  read -r took cpu <"$logs/$name.time" || { took=0; cpu=0; }
  stage_times+=("$(printf '%-24s %5d s  %6d s of processor time (beside others)' "$name" "$took" "$cpu")")
  echo "== stage: $name done in ${took} s (${cpu} s of processor time)"
  return "$status"
}
summary() {
  local status=$? pid
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$logs"
  echo "== stage times"
  local line
  for line in "${stage_times[@]}"; do echo "   $line"; done
  printf '   %-24s %5d s  %6d s of processor time\n' total $((SECONDS - run_start)) "$(cpu_seconds)"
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
background build scripts/build.sh release
stage web-test scripts/web.sh test
join_stage build

sanitizers=1
if [ "${DZ_SKIP_SANITIZERS:-}" = "1" ]; then
  sanitizers=0
fi
# The fuzz targets build with clang from src/base and fuzz/ alone, while the tests mostly wait.
if ((sanitizers)); then
  background fuzz-build scripts/build.sh fuzz
fi
stage ctest ctest --test-dir build --output-on-failure -j2
stage web-e2e env DZ_BIN_DIR="$PWD/build/bin" scripts/web-e2e.sh

if ((!sanitizers)); then
  exit 0
fi

join_stage fuzz-build
stage asan-build scripts/build.sh asan
background tsan-build build_tsan
stage asan-ctest env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j2 -LE no-sanitizer
join_stage tsan-build
stage tsan-ctest env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j2 -L concurrent

# The libFuzzer targets (clang, ASan + UBSan): each replays its seed corpus, then fuzzes 20 s.
stage fuzz scripts/fuzz.sh 20
