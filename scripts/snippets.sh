#!/bin/sh
# Every C++ snippet in README.md and docs/ is a file of examples/, shown
# whole: the examples are built against an installed copy by the tests, so
# a snippet that would not compile fails there, and one that drifted from
# its file fails here. Usage: scripts/snippets.sh [DIR]   (the source tree)
set -eu
cd "${1:-$(dirname "$0")/..}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failed=0
for doc in README.md docs/*.md; do
  [ -f "$doc" ] || continue
  awk -v out="$tmp/block" '
    /^```cpp[ \t]*$/ { n++; inside = 1; printf "" > (out n); next }
    inside && /^```[ \t]*$/ { inside = 0; close(out n); print NR; next }
    inside { print > (out n) }
  ' "$doc" >"$tmp/ends"
  n=0
  while read -r end; do
    n=$((n + 1))
    found=""
    for example in examples/*.cpp; do
      if cmp -s "$tmp/block$n" "$example"; then found="$example"; fi
    done
    if [ -z "$found" ]; then
      echo "$doc: the C++ snippet ending at line $end is no file of examples/ (shown whole)" >&2
      failed=1
    else
      echo "$doc:$end: $found"
    fi
  done <"$tmp/ends"
  rm -f "$tmp"/block*
done
exit "$failed"
