#!/usr/bin/env bash
# The footprint of the shipped form: stripped sizes of the libraries on the
# target (from build/ppc-stage, which scripts/target.sh makes), and what
# starting the smallest program costs on the build machine: instructions
# (callgrind), of them in the dynamic loader, shared objects, relocations
# and peak memory, with the library and on bare SQLite.
# Usage: scripts/footprint.sh   (after scripts/target.sh and a ci build)
set -euo pipefail
cd "$(dirname "$0")/.."
stage=build/ppc-stage/lib
[ -d "$stage" ] || { echo "run scripts/target.sh first" >&2; exit 1; }
cmake --build --preset ci --target tarnwickdb_startup sqlite_startup tarnwickdb_tool >/dev/null

echo "| library (PowerPC, stripped) | bytes |"
echo "|---|---|"
tmp="$(mktemp)"
commas() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
trap 'rm -f "$tmp" "$tmp.db"' EXIT
for f in libtarnwickdb.so.4 libpelldbquery.so.4 libtarnwickpref.so.1 libsoci_core.so.4.0 \
         libsoci_sqlite3.so.4.0 libjsoncpp.so.25 libsqlite3.so.0; do
  powerpc-linux-gnu-strip -o "$tmp" "$stage/$f"
  printf '| %s | %s |\n' "$f" "$(stat -L -c %s "$tmp" | commas)"
done

build/ci/tools/tarnwickdb --db "$tmp.db" init >/dev/null
echo
echo "| start-up (build machine) | instructions | in the loader | objects | relocations | peak memory |"
echo "|---|---|---|---|---|---|"
for program in tarnwickdb_startup sqlite_startup; do
  bin="build/ci/bench/$program"
  valgrind --tool=callgrind --callgrind-out-file="$tmp.cg" "$bin" "$tmp.db" 2>/dev/null
  total="$(callgrind_annotate "$tmp.cg" | awk '/PROGRAM TOTALS/ && !n { print $1; n = 1 }')"
  loader="$(callgrind_annotate --threshold=100 "$tmp.cg" |
            awk '/ld-linux/ { gsub(",", "", $1); sum += $1 } END { print sum }')"
  objects="$(LD_TRACE_LOADED_OBJECTS=1 "$bin" | wc -l)"
  relocations="$(LD_DEBUG=statistics "$bin" "$tmp.db" 2>&1 |
                 awk '/final number of relocations:/ { print $NF }')"
  memory="$( { /usr/bin/time -f %M "$bin" "$tmp.db"; } 2>&1 | tail -1)"
  printf '| %s | %s | %s | %s | %s | %s kB |\n' "$program" "$total" \
    "$(echo "$loader" | commas)" "$objects" "$(echo "$relocations" | commas)" "$memory"
  rm -f "$tmp.cg"
done
