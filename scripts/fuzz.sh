#!/usr/bin/env bash
# Runs the fuzz programs of a fuzz build, each for a bounded time, one after
# another, and prints their figures. Exits 1 when any of them failed, after
# naming the input that made it fail.
# Usage: scripts/fuzz.sh <build-dir> <seconds-each> [program...]
#   Seeds are read from fuzz/corpus/<program>/ (never written); inputs found
#   while fuzzing go to <build-dir>/fuzz-work/<program>/ and are reused by the
#   next run; failing inputs to <build-dir>/fuzz-artifacts/<program>/.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
secs=${2:?seconds}
shift 2
if [ $# -gt 0 ]; then
  programs=("$@")
else
  programs=()
  for src in fuzz/*.cpp; do programs+=("$(basename "$src" .cpp)"); done
fi
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
summary=()
for p in "${programs[@]}"; do
  exe=$build/fuzz/$p
  work=$build/fuzz-work/$p
  art=$build/fuzz-artifacts/$p
  log=$build/fuzz-logs/$p.log
  mkdir -p "$work" "$art" "$(dirname "$log")"
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$art/")
  [ -f "fuzz/$p.dict" ] && args+=(-dict="fuzz/$p.dict")
  echo "== $p: ${secs}s"
  start=$(date +%s)
  # A hang is cut off by -timeout; the outer limit only guards against the
  # fuzzer itself not stopping.
  timeout --kill-after=30 $((secs + 120)) "$exe" "${args[@]}" "$work" "fuzz/corpus/$p" >"$log" 2>&1
  rc=$?
  took=$(($(date +%s) - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([^ ]*\).*/cov \1, features \2, corpus \3/p' <<<"$last")
  summary+=("$p: ${runs:-?} executions in ${took}s (${rate:-?}/s), ${cov:-no coverage line}")
  if [ $rc -ne 0 ]; then
    echo "-- $p failed (exit $rc); the end of its output ($log):"
    tail -n 60 "$log"
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    if [ -n "$input" ]; then
      echo "FAILED: $p: crashing input: $input"
      echo "        reproduce: $exe $input"
    else
      echo "FAILED: $p: exit $rc without a saved input (see $log)"
    fi
    failed+=("$p")
  fi
done
echo "== fuzz figures"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
