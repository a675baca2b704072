#!/bin/sh
# Latch, barrier and semaphore cases (nivor beside std and raw pthreads, in
# one run each) on a quiet machine, then with the processors kept busy by
# CPU-bound processes beside the benchmark: `stress-ng --cpu N` (Debian's
# stress-ng) with N = half the processors, then N = all of them (every
# waiter then competes for a processor). Each run is reported with
# bench/report.py; a third argument names an earlier run's JSON directory to
# compare with (rows that moved by more than 10%).
#
# Usage: bench/coord_load.sh [path/to/nivor_bench] [out-dir] [earlier-out-dir]
set -eu
bench=${1:-build/bench/bench/nivor_bench}
out=${2:-coord-load}
earlier=${3:-}
here=$(dirname "$0")
command -v stress-ng >/dev/null || { echo "stress-ng is needed (Debian package stress-ng)" >&2; exit 1; }
mkdir -p "$out"
cpus=$(nproc)
hog=""
# The CPU-bound processes never outlive the script (and stop by themselves
# after an hour in any case).
trap '[ -z "$hog" ] || kill "$hog" 2>/dev/null || true' EXIT INT TERM
for load in 0 $((cpus / 2)) "$cpus"; do
  hog=""
  if [ "$load" -gt 0 ]; then
    stress-ng --cpu "$load" --cpu-method int64 --timeout 3600 --quiet &
    hog=$!
    sleep 1
  fi
  json="$out/coord-load$load.json"
  "$bench" --benchmark_filter='Semaphore|Latch|Barrier' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.05 --benchmark_out="$json" --benchmark_out_format=json >/dev/null
  if [ -n "$hog" ]; then
    kill "$hog"
    wait "$hog" || true
    hog=""
  fi
  echo "=== $load CPU-bound processes beside the benchmark"
  if [ -n "$earlier" ] && [ -f "$earlier/coord-load$load.json" ]; then
    python3 "$here/report.py" "$json" --previous "$earlier/coord-load$load.json"
  else
    python3 "$here/report.py" "$json"
  fi
done
