#!/usr/bin/env bash
# Checks the opening comment of every tracked header.
#
# A public header (include/nivor/**, outside detail/ and pthread/) opens
# with its contract: a first line "// nivor::<name>: <one-line summary>.",
# then, within the opening comment, the labelled paragraphs
#   // Concurrently:  // Blocks:  // Throws:  // Interruption:
# in this order, each once, optionally followed by
#   // Lifetime:  // Layout:  // Checked:
# in this order. An internal header (a detail/ or pthread/ header, and the
# library's own headers in src/) opens with a line "// Internal: ...". The
# POSIX seam, pthread/posix.hpp, describes the platform layer in its own
# words and is left out.
#
# Prints each offender with what is wrong; exits 1 if there is one.
#
#   tools/check_headers.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seam=include/nivor/thread/pthread/posix.hpp
required=(Concurrently Blocks Throws Interruption)
optional=(Lifetime Layout Checked)

# The opening comment: the lines before the first line that is not a comment.
opening() {
  awk '!/^\/\//{exit} {print}' "$1"
}

offenders=0
checked=0
offend() {
  echo "check_headers: $1: $2"
  offenders=$((offenders + 1))
}

mapfile -t headers < <(git ls-files 'include/*.hpp' 'src/*.hpp')
for f in "${headers[@]}"; do
  [[ $f == "$seam" ]] && continue
  checked=$((checked + 1))
  first=$(head -n 1 "$f")
  if [[ $f == src/* || $f == */detail/* || $f == */pthread/* ]]; then
    [[ $first == "// Internal: "* ]] || offend "$f" "an internal header's first line is not '// Internal: ...'"
    continue
  fi
  if ! [[ $first =~ ^//\ nivor::[^\ ].*:\ .*\.$ ]]; then
    offend "$f" "first line is not '// nivor::<name>: <one-line summary>.'"
  fi
  # The labels, in the order they appear in the opening comment.
  mapfile -t found < <(opening "$f" | sed -nE 's#^// (Concurrently|Blocks|Throws|Interruption|Lifetime|Layout|Checked):.*#\1#p')
  expected=("${required[@]}")
  for label in "${optional[@]}"; do
    for seen in "${found[@]}"; do
      if [[ $seen == "$label" ]]; then
        expected+=("$label")
        break
      fi
    done
  done
  if [[ "${found[*]}" != "${expected[*]}" ]]; then
    offend "$f" "labels are '${found[*]}', expected '${expected[*]}'"
  fi
done

if ((offenders > 0)); then
  echo "check_headers: ${offenders} of ${checked} headers do not open as they should" >&2
  exit 1
fi
echo "check_headers: all ${checked} headers open with their contract or as internal"
