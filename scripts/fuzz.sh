#!/usr/bin/env bash
# Builds the fuzz flavour (build/fuzz) and runs every libFuzzer target for a fixed time each
# (default 20 s): it first replays the target's seed corpus fuzz/corpus/<target>/, then mutates.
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
failed=()
for bin in "$out"/bin/fuzz_*; do
  name="${bin##*/fuzz_}"
  found="$out/corpus/$name"
  mkdir -p "$found"
  log="$out/$name.log"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/crashes/$name-" "$found" "fuzz/corpus/$name" >"$log" 2>&1; then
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
