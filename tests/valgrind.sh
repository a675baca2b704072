#!/usr/bin/env bash
# Runs the test programs of a build directory under Valgrind.
#
#   tests/valgrind.sh memcheck [-jN] [BUILD_DIR [PROGRAM...]]
#   tests/valgrind.sh drd      [-jN] [BUILD_DIR [PROGRAM...]]
#
# Helgrind is not supported: it models neither C++ atomics nor this
# library's protocols (lock-free fast paths published by acquire/release
# atomics, notifications made after an unlock), so it reports them all.
#
# BUILD_DIR is a build without sanitizers (cmake --preset default -B DIR;
# default: build/default). Without PROGRAMs, memcheck runs every test
# program except the stress programs, and drd runs the concurrency
# programs (the stress suite included, at a small scale). -jN runs N
# programs at once (each under its own Valgrind; default 1).
#
# memcheck fails on any error and on definite leaks; drd fails on any error
# it reports. Suppressions are in tests/valgrind.supp, each with
# its reason. Left out under Valgrind (see docs/reliability.md):
#  - death tests: they end a child process on purpose (their own programs
#    run them without Valgrind in every other configuration);
#  - the address-space exhaustion, which cannot work under Valgrind's own
#    address-space manager (it skips itself).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

tool=${1:-}
case "$tool" in
  memcheck | drd) shift ;;
  helgrind)
    echo "valgrind.sh: Helgrind is not supported (it models neither C++ atomics nor nivor's" \
      "protocols); use drd, or the tsan preset" >&2
    exit 2
    ;;
  *)
    sed -n '2,23p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
jobs=1
case "${1:-}" in
  -j)
    jobs=$2
    shift 2
    ;;
  -j*)
    jobs=${1#-j}
    shift
    ;;
esac
build=${1:-$root/build/default}
shift || true
build=$(cd "$build" && pwd)
tests_dir=$build/tests
[[ -d $tests_dir ]] || {
  echo "valgrind.sh: no tests in $build (build it first)" >&2
  exit 2
}
command -v valgrind >/dev/null || {
  echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 2
}

# Death tests (whatever their suite is called) and the exhaustion child.
exclude='*DeathTest*:Checks.*:*LibraryChecks*:*LockChecks*:*ConditionVariableChecks*:*OnceRegionChecks*:*AtomicOrderChecks*:*JoinCheck*:Exhaustion.*'

# The concurrency programs that make no fault injection of their own into
# the calls DRD intercepts: DRD's interceptors make some of those calls
# themselves (pthread_create reads the detached state back), so an injected
# fault, or a count of calls, goes wrong under DRD for reasons of its own.
concurrency_programs=(test_stress_threads test_stress_once test_stress_exit test_stress_futures
  test_stress_once_stampede test_stress_shared_ptr test_future_concurrency test_interruption
  test_condition_variable test_at_thread_exit test_tss)

programs=("$@")
if ((${#programs[@]} == 0)); then
  if [[ $tool == memcheck ]]; then
    for p in "$tests_dir"/test_*; do
      name=$(basename "$p")
      [[ -x $p && ! -d $p && $name != test_stress_* ]] && programs+=("$name")
    done
  else
    for name in "${concurrency_programs[@]}"; do
      [[ -x $tests_dir/$name ]] && programs+=("$name")
    done
  fi
fi

# nouserintercepts: the test programs define the allocation operators (to fail
# them on demand) on top of malloc; Valgrind replaces malloc and the C++
# runtime's operators, and leaves the programs' own in place.
common=(--error-exitcode=1 --suppressions="$here/valgrind.supp" --gen-suppressions=all
  --soname-synonyms=somalloc=nouserintercepts
  --num-callers=30)
case "$tool" in
  memcheck) options=(--tool=memcheck --leak-check=full --errors-for-leak-kinds=definite
    --show-leak-kinds=definite) ;;
  drd) options=(--tool=drd) ;;
esac

log_dir=$build/valgrind-$tool
mkdir -p "$log_dir"
# The stress suite at a fraction of its size: Valgrind runs one thread at a
# time, and starting and ending threads is what it slows most (the stress
# programs divide their budgets by 50 under Valgrind already).
export NIVOR_STRESS_SCALE=${NIVOR_STRESS_SCALE:-0.3}

run_one() {
  local name=$1 start=$SECONDS
  local log=$log_dir/$name.log
  if (cd "$tests_dir" && valgrind "${common[@]}" "${options[@]}" "./$name" \
    --gtest_filter="-$exclude" >"$log" 2>&1); then
    echo "valgrind $tool: ok     $name ($((SECONDS - start)) s)"
  else
    echo "valgrind $tool: FAILED $name ($((SECONDS - start)) s), see $log"
    return 1
  fi
}

started=$SECONDS
failed=0
running=0
for name in "${programs[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done
echo "valgrind $tool: $((${#programs[@]} - failed)) passed, $failed failed" \
  "($((SECONDS - started)) s; logs in $log_dir)"
((failed == 0))
