#!/usr/bin/env bash
# Measures every operation of the library against SOCI by hand and SQLite's
# C API: instructions per call under callgrind (collected around the calls
# only) and wall time, on a memory filesystem at 1,000, 100,000 and
# 1,000,000 rows per table; then the wall time of the writes on the normal
# filesystem in the schema's WAL mode and with SQLite's rollback journal.
# Usage: scripts/bench.sh   (SIZES="1000 100000" CALLS=100 to change)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
sizes="${SIZES:-1000 100000 1000000}"
calls="${CALLS:-100}"

scripts/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci --parallel "$(nproc)" --target tarnwickdb_bench >/dev/null
bench="$root/build/ci/bench/tarnwickdb_bench"
mem="${BENCH_MEMORY_DIR:-/dev/shm/tarnwickdb-bench}"
disk="$root/build/bench-disk"
mkdir -p "$mem" "$disk"
out="$mem/results"
rm -rf "$out" && mkdir -p "$out"
# Under callgrind, glibc keeps a free block of every size at hand and no
# fast bins: the cost of a malloc then no longer depends on the program's
# whole allocation history, which differs between the contenders' programs.
# Without this, a handful of unrelated allocations made before the measured
# calls moved a count by up to 1.6 %, and two identical SOCI contenders in
# one program differed by up to 2 %.
callgrind_malloc="glibc.malloc.tcache_count=65000:glibc.malloc.mxfast=0"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
for rows in $sizes; do
  echo "== $rows rows per table"
  (cd "$mem" && "$bench" prefill "$rows" && "$bench" check "$rows")
  for impl in library soci sqlite; do
    (cd "$mem" && GLIBC_TUNABLES="$callgrind_malloc" valgrind --tool=callgrind --collect-atstart=no \
        --callgrind-out-file="$out/cg-$impl-$rows" "$bench" callgrind "$impl" "$rows" "$calls" \
        >/dev/null 2>"$out/valgrind-$impl-$rows.log")
    # One dump per operation: its trigger names it, its summary counts it.
    for f in "$out"/cg-"$impl"-"$rows".*; do
      awk -v impl="$impl" -v rows="$rows" -v calls="$calls" '
        /^desc: Trigger: Client Request: / { op = $5 }
        /^summary: / { printf "%s %s %s %.0f\n", rows, op, impl, $2 / calls }' "$f"
    done >>"$out/instructions"
  done
  (cd "$mem" && "$bench" wall "$rows" --benchmark_format=csv --benchmark_min_time=0.1 2>/dev/null) |
    awk -F, -v rows="$rows" 'NR > 1 && $1 ~ /"/ { gsub(/"/, "", $1); n = split($1, p, "/");
        impl = p[n]; op = p[1]; for (i = 2; i < n; ++i) op = op "/" p[i];
        printf "%s %s %s %.1f\n", rows, op, impl, $3 / 1000 }' >>"$out/wall"
done

echo
echo "Instructions per call (callgrind) and wall time per call (µs)"
awk '
  FNR == NR { ins[$1 " " $2 " " $3] = $4; if (!(($1 " " $2) in seen)) { seen[$1 " " $2] = 1; order[++n] = $1 " " $2 } next }
  { us[$1 " " $2 " " $3] = $4 }
  END {
    printf "%-9s %-24s %10s %10s %10s %8s %8s %9s %9s %9s\n", "rows", "operation", "library", "soci", "sqlite", "lib/sql", "lib/soci", "lib µs", "soci µs", "sql µs"
    for (i = 1; i <= n; ++i) {
      k = order[i]; split(k, p, " ")
      l = ins[k " library"]; s = ins[k " soci"]; q = ins[k " sqlite"]
      printf "%-9s %-24s %10d %10d %10d %8.2f %8.2f %9s %9s %9s\n", p[1], p[2], l, s, q, l / q, l / s, us[k " library"], us[k " soci"], us[k " sqlite"]
      if (p[2] ~ /^UpdateWithTime/) { upd[p[1] " library"] += l / 5; upd[p[1] " soci"] += s / 5; upd[p[1] " sqlite"] += q / 5 }
      w = 0
      if (p[2] == "GetEntry") w = 0.30; else if (p[2] == "AddEntry") w = 0.05
      else if (p[2] == "DelEntry") w = 0.04; else if (p[2] == "GetVersion") w = 0.01
      mix[p[1] " library"] += w * l; mix[p[1] " soci"] += w * s; mix[p[1] " sqlite"] += w * q
      rowset[p[1]] = 1
      if (first[p[2]] == "") first[p[2]] = l; last[p[2]] = l
    }
    print ""
    print "Mix: 60% UpdateWithTime (its five cases alike), 30% GetEntry, 5% AddEntry, 4% DelEntry, 1% GetVersion"
    for (r in rowset) {
      l = mix[r " library"] + 0.6 * upd[r " library"]; s = mix[r " soci"] + 0.6 * upd[r " soci"]; q = mix[r " sqlite"] + 0.6 * upd[r " sqlite"]
      printf "%-9s %10d %10d %10d   library/sqlite %.2f   library/soci %.2f\n", r, l, s, q, l / q, l / s
    }
    print ""
    print "Growth of the library'"'"'s instructions from the smallest to the largest table"
    for (op in first) printf "  %-24s %+.0f%%\n", op, 100 * (last[op] / first[op] - 1)
  }' "$out/instructions" "$out/wall"

echo
echo "Writes on the normal filesystem ($disk), 100,000 rows, wall time per call"
(cd "$mem" && "$bench" prefill 100000)
cp -f "$mem/template-100000.db" "$disk/"
for journal in wal delete; do
  mode=""; [ "$journal" = delete ] && mode="--journal=delete"
  (cd "$disk" && "$bench" wall 100000 $mode --benchmark_format=csv --benchmark_min_time=0.5 \
      --benchmark_filter='^(AddEntry|UpdateWithTime/insert)/' 2>/dev/null) |
    awk -F, -v j="$journal" 'NR > 1 && $1 ~ /"/ { gsub(/"/, "", $1); printf "  %-8s %-34s %9.1f µs\n", j, $1, $3 / 1000 }'
done

echo
echo "Memory of one user's listing at the bounds"
(cd "$mem" && "$bench" memory)
