#!/usr/bin/env bash
# Holds each shipped library to the ABI of the last release, stored in abi/
# as abidw wrote it from that release's build (with debug information, and
# the types of the installed headers only).
#
# A change that breaks programs built against the release fails, unless the
# library's soname changed with it: a removed or changed function or
# variable, a type whose size or layout changed under one of them. abidiff
# sets bit 8 of its status only for removed symbols and reports the other
# breaks as plain changes (bit 4), so its summary decides. Additions (a new
# function) pass, and are shown.
#
# Usage: scripts/abi.sh          check the worktree against abi/
#        scripts/abi.sh update   at a release only: abi/ from the worktree
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-check}"
case "$mode" in
  check | update) ;;
  *) echo "usage: scripts/abi.sh [update]" >&2; exit 2 ;;
esac
libraries=(libtarnwickdb libpelldbquery libtarnwickpref)
build=build/abi
headers=src/include

# The release's flags, which the baselines were made with: optimised as
# shipped, with the debug information that abidw reads.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target tarnwickdb pelldbquery tarnwickpref >/dev/null

soname_of() {  # the soname a library carries, or the one a baseline records
  case "$1" in
    *.abi) sed -n "s/.*<abi-corpus .*soname='\([^']*\)'.*/\1/p" "$1" | head -1 ;;
    *) readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' ;;
  esac
}

if [ "$mode" = update ]; then
  mkdir -p abi
  for lib in "${libraries[@]}"; do
    abidw --no-corpus-path --no-comp-dir-path --short-locs --type-id-style hash \
      --headers-dir "$headers" --drop-private-types \
      --out-file "abi/$lib.abi" "$build/$lib.so"
    echo "abi/$lib.abi: $(soname_of "abi/$lib.abi")"
  done
  exit 0
fi

failed=0
for lib in "${libraries[@]}"; do
  baseline="abi/$lib.abi"
  before="$(soname_of "$baseline")"
  now="$(soname_of "$build/$lib.so")"
  report="$build/$lib.abidiff"
  rc=0
  abidiff --headers-dir2 "$headers" --drop-private-types "$baseline" "$build/$lib.so" \
    >"$report" 2>&1 || rc=$?
  if ((rc & 3)); then
    echo "$lib: abidiff could not compare (status $rc):" >&2
    cat "$report" >&2
    failed=1
    continue
  fi
  breaks=0
  if ((rc & 8)) || grep -Eq '(^|[^0-9])[1-9][0-9]* (Removed|Changed)' "$report"; then
    breaks=1
  fi
  if ((breaks)) && [ "$before" = "$now" ]; then
    echo "$lib: the ABI breaks programs built against $before, and the soname stays:" >&2
    sed 's/^/  /' "$report" >&2
    echo "$lib: raise its version's major (the soname) or undo the change" >&2
    failed=1
  elif ((breaks)) || ((rc & 4)); then
    if ((breaks)); then
      echo "$lib: a new soname ($before, now $now) for what changed:"
    else
      echo "$lib: compatible with $before (now $now); what changed:"
    fi
    sed 's/^/  /' "$report"
  else
    echo "$lib: the same ABI as $before (now $now)"
  fi
done
exit "$failed"
