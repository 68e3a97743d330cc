#!/usr/bin/env bash
# Builds the fuzz flavour (build/fuzz) and runs every libFuzzer target for a fixed time each
# (default 20 s), as many at once as there are processors: each first replays its seed corpus
# fuzz/corpus/<target>/, then mutates.
# Inputs that reach new code are kept in build/fuzz/corpus/<target>/; a crash, hang or leak
# ends the target with its input in build/fuzz/crashes/ and fails the run (after the other
# targets ran). A crash that was fixed goes into the seed corpus, so that every run replays it.
#   scripts/fuzz.sh [seconds per target]      bench/fuzz runs it for longer
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
scripts/build.sh fuzz

out=build/fuzz
mkdir -p "$out/crashes"
# The targets run side by side, one per processor (each is one single-threaded process).
fuzz_one() {
  local bin="$1" name="${1##*/fuzz_}"
  local found="$out/corpus/$name"
  mkdir -p "$found"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/crashes/$name-" "$found" "fuzz/corpus/$name" >"$out/$name.log" 2>&1
}
jobs="$(nproc)"
declare -A pids=()
running=0
for bin in "$out"/bin/fuzz_*; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$bin" &
  pids[$bin]=$!
  running=$((running + 1))
done
failed=()
for bin in "$out"/bin/fuzz_*; do
  name="${bin##*/fuzz_}"
  log="$out/$name.log"
  if wait "${pids[$bin]}"; then
    echo "fuzz $name: $(grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1)"
  else
    echo "fuzz $name: FAILED (log: $log)"
    tail -n 40 "$log"
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in $out/crashes/)"
  exit 1
fi
