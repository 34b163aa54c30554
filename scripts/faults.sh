#!/usr/bin/env bash
# Applies each deliberate fault of scripts/faults.list alone to a scratch
# copy of the tree, builds it and runs the native suite: every fault must
# make a test fail. Not a CI stage (it rebuilds once per fault).
# Usage: scripts/faults.sh [REGEX]   (only the faults whose line matches)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
pattern="${1:-}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarnwickdb-faults.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
jobs="$(nproc)"

scripts/deps.sh
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch" -xf -
cd "$scratch"
cmake --preset ci >/dev/null
cmake --build --preset ci --parallel "$jobs" >/dev/null

missed=0
total=0
# The list comes on its own descriptor: the builds and tests inside the
# loop must not read it from standard input.
while IFS= read -r line <&3; do
  case "$line" in '#'* | '') continue ;; esac
  [ -z "$pattern" ] || [[ "$line" =~ $pattern ]] || continue
  file="${line%% @@ *}"; rest="${line#* @@ }"
  from="${rest%% @@ *}"; rest="${rest#* @@ }"
  to="${rest%% @@ *}"; behaviour="${rest#* @@ }"
  total=$((total + 1))
  # The scratch copy is the tree as it was when the run began: later edits
  # of the tree must not mix into it.
  cp "$file" "$scratch/original"
  found="$(FROM="$from" perl -0ne 'print scalar(() = /\Q$ENV{FROM}\E/g)' "$file")"
  if [ "$found" != 1 ]; then
    echo "STALE   $behaviour: the text is found $found times in $file"
    missed=$((missed + 1))
    continue
  fi
  FROM="$from" TO="$to" perl -0pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/' "$file"
  if ! cmake --build --preset ci --parallel "$jobs" >"$scratch/build.log" 2>&1; then
    echo "NOBUILD $behaviour ($file)"
    missed=$((missed + 1))
  # The first failing test is enough: a fault that makes tests hang
  # (a broken lock) need not be waited out.
  elif ctest --preset ci --parallel "$jobs" --stop-on-failure >"$scratch/test.log" 2>&1; then
    echo "MISSED  $behaviour ($file)"
    missed=$((missed + 1))
  else
    echo "caught  $behaviour: $(grep -m1 -o '[0-9]* - [A-Za-z_.]*' "$scratch/test.log" || echo 'a test failed')"
  fi
  cp "$scratch/original" "$file"
done 3<"$scratch/scripts/faults.list" </dev/null
cmake --build --preset ci --parallel "$jobs" >/dev/null
echo "$((total - missed)) of $total faults caught"
[ "$missed" -eq 0 ]
