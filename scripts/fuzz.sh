#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for the given seconds (default 30); fuzz/<name>.dict, if present, is the target's dictionary.
# Usage: scripts/fuzz.sh [--merge] [--runs N] [seconds] [target...]
#   --merge   merge what the run found into fuzz/corpus/<target> (libFuzzer -merge=1: of the new
#             inputs only those that add coverage to the corpus are added)
#   --runs N  stop a target after N executions when that comes before the time limit
# Each target prints its executions and executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."
merge=0
runs=-1
while [ $# -gt 0 ]; do
  case $1 in
    --merge) merge=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
seconds=${1:-30}
[ $# -gt 0 ] && shift
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUM_FUZZ=ON -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=OFF >/dev/null
targets=${*:-$(cd fuzz && ls *_fuzz.cpp | sed -E 's/_fuzz\.cpp$//')}
cmake --build build-fuzz -j"$jobs" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)
failed=0
for t in $targets; do
  work=$(mktemp -d)
  seeds=fuzz/corpus/$t
  mkdir -p "$seeds" "$work/found"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$PWD/fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s$([ "$runs" -ge 0 ] && echo " or $runs executions")"
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" \
        -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" "$work/found" \
        "$OLDPWD/$seeds" >"$work/log" 2>&1); then
    echo "fuzz_$t FAILED; last lines:"; tail -n 30 "$work/log"
    ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* 2>/dev/null || true
    failed=$((failed + 1))
  else
    grep -E '^Done|#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
    echo "fuzz_$t: $execs executions, $rate per second"
    if [ "$merge" -eq 1 ]; then
      before=$(ls "$seeds" | wc -l)
      # Only the inputs that add coverage to the corpus are added (under libFuzzer's content-hash
      # names); the inputs already there stay as they are.
      (cd "$work" && "$OLDPWD/build-fuzz/fuzz/fuzz_$t" -merge=1 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
        "$OLDPWD/$seeds" "$work/found" >"$work/merge.log" 2>&1) || {
        echo "fuzz_$t: merge FAILED"; tail -n 20 "$work/merge.log"; failed=$((failed + 1)); rm -rf "$work"; continue; }
      echo "fuzz_$t: corpus $before -> $(ls "$seeds" | wc -l) inputs, $(( $(cat "$seeds"/* | wc -c) / 1024 )) KiB"
    fi
  fi
  rm -rf "$work"
done
echo "fuzz targets: $(( $(wc -w <<<"$targets") - failed )) passed, $failed failed"
[ "$failed" -eq 0 ]
