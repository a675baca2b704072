#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as the root .clang-format
# says (clang-format --dry-run --Werror); lists the files that differ and
# fails if there is one. To fix a file: clang-format -i FILE.
#
#   tools/check_format.sh            (CLANG_FORMAT picks another binary)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "check_format: $format not found" >&2; exit 2; }

cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' '*.cxx' '*.hxx')
differ=()
for f in "${files[@]}"; do
  "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if ((${#differ[@]} > 0)); then
  printf 'check_format: differs: %s\n' "${differ[@]}"
  echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" >&2
  exit 1
fi
echo "check_format: all ${#files[@]} files formatted"
