#!/usr/bin/env bash
# The ABI check: the built libnivor_thread.so against the baseline kept in
# tests/abi/libnivor_thread.abixml, with libabigail (Debian's
# abigail-tools). It fails, printing abidiff's report, when an exported
# function's signature or the layout of a type reachable from one (the
# record, the mutex, the condition variable, the shared pointer... see
# tests/abi/contract.suppr) differs from the baseline, and when a function
# was added or removed. The library must be built with debug information
# (the default preset, RelWithDebInfo).
#
#   tools/abi_check.sh [build-dir]            check (default build/default)
#   tools/abi_check.sh --update [build-dir]   rewrite the baseline from the
#                                             build, for a deliberate change
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
update=0
if [[ ${1:-} == --update ]]; then
  update=1
  shift
fi
build=${1:-$root/build/default}
library=$build/libnivor_thread.so
baseline=$root/tests/abi/libnivor_thread.abixml
suppressions=$root/tests/abi/contract.suppr

for tool in abidw abidiff; do
  command -v "$tool" >/dev/null || {
    echo "abi_check: $tool not found (Debian package abigail-tools)" >&2
    exit 2
  }
done
[[ -e $library ]] || {
  echo "abi_check: no $library (build the library first: cmake --preset default &&" \
    "cmake --build build/default --target nivor_thread)" >&2
  exit 2
}

# Locations, paths and parameter names left out and type ids hashed, so the
# description depends on the library's ABI only, not on where it was built.
current=$(mktemp --suffix=.abixml)
trap 'rm -f "$current"' EXIT
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --no-parameter-names \
  --type-id-style hash --exported-interfaces-only --headers-dir "$root/include" \
  --drop-private-types --out-file "$current" "$library"
grep -q '<function-decl' "$current" || {
  echo "abi_check: abidw found no function in $library: is it built with debug information?" >&2
  exit 2
}

if ((update)); then
  cat "$current" >"$baseline"
  echo "abi_check: wrote ${baseline#"$root"/} from $library; commit it with the change"
  exit 0
fi

status=0
report=$(abidiff --suppressions "$suppressions" "$baseline" "$current") || status=$?
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an
# incompatible change.
if ((status & 3)); then
  echo "abi_check: abidiff failed (status $status):" >&2
  echo "$report" >&2
  exit 2
fi
if ((status != 0)); then
  echo "abi_check: the library's ABI differs from ${baseline#"$root"/}:"
  echo "$report"
  echo "abi_check: if the change is deliberate, run tools/abi_check.sh --update and commit the" \
    "baseline with it (see docs/internals.md)"
  exit 1
fi
echo "abi_check: the library's ABI matches ${baseline#"$root"/}"
