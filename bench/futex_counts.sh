#!/bin/sh
# Futex calls per item of the bounded-queue benchmark, nivor beside std and
# raw pthreads; and per task of the thread pool posting while every worker is
# busy (BM_PoolBusyWorkers), nivor beside the std pool. glibc makes its futex calls itself, so they are counted
# from outside: each case runs alone under `strace -f -c` for the shortest
# run the benchmark library makes, and the count is divided by the items
# that run moved (its iterations, read from the run's JSON, times the items
# per iteration).
#
# Usage: bench/futex_counts.sh [path/to/nivor_bench]
set -eu
bench=${1:-build/release/bench/nivor_bench}
items=12000  # items_per_iteration in bench_cv.cpp
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# count <benchmark name> <items per iteration>: one traced run, one line.
count() {
  strace -f -c -e trace=futex -o "$tmp/strace" "$bench" --benchmark_filter="^$1/" \
    --benchmark_min_time=0.001 --benchmark_out="$tmp/run.json" \
    --benchmark_out_format=json >/dev/null 2>&1
  calls=$(awk '$NF == "futex" { print $4 }' "$tmp/strace")
  calls=${calls:-0}
  iterations=$(python3 -c 'import json,sys; print(sum(b["iterations"] for b in json.load(open(sys.argv[1]))["benchmarks"]))' "$tmp/run.json")
  per=$(awk -v c="$calls" -v n="$iterations" -v i="$2" 'BEGIN { printf "%.5f", c / (n * i) }')
  printf '%-52s %10s %10s %10s\n' "$1" "$iterations" "$calls" "$per"
}
printf '%-52s %10s %10s %10s\n' case iterations futex per_item
for shape in producers:1/consumers:20 producers:20/consumers:1 producers:4/consumers:4; do
  for impl in nivor std pthread; do
    count "BM_BoundedQueue_${impl}/${shape}" "$items"
  done
done
# Per task, with every worker of the pool busy while the tasks are posted.
for impl in nivor std; do
  count "BM_PoolBusyWorkers_${impl}" 200000
done
