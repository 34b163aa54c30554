#!/usr/bin/env bash
# Measures every operation of the library against SOCI by hand and SQLite's
# C API (statements prepared per call, and prepared once and reused: the
# floor): instructions per call under callgrind (collected around the calls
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
  for impl in library soci sqlite reused; do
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
echo "Instructions per call (callgrind) and wall time per call (µs); targets: every"
echo "operation <= 0.80 x SOCI by hand; the mix <= 0.85 x SQLite prepared per call"
echo "and <= 1.3 x SQLite with statements reused; growth to the largest table <= 30 %"
awk '
  function mark(ok) { return ok ? "" : " (target missed)" }
  FNR == NR { ins[$1 " " $2 " " $3] = $4; if (!(($1 " " $2) in seen)) { seen[$1 " " $2] = 1; order[++n] = $1 " " $2 } next }
  { us[$1 " " $2 " " $3] = $4 }
  END {
    printf "%-8s %-23s %9s %9s %9s %9s %8s %8s %8s %8s %8s\n", "rows", "operation", "library", "soci", "sqlite", "reused", "lib/soci", "lib/sql", "lib/reu", "lib µs", "soci µs"
    for (i = 1; i <= n; ++i) {
      k = order[i]; split(k, p, " ")
      l = ins[k " library"]; s = ins[k " soci"]; q = ins[k " sqlite"]; r = ins[k " reused"]
      printf "%-8s %-23s %9d %9d %9d %9d %8.2f %8.2f %8.2f %8s %8s%s\n", p[1], p[2], l, s, q, r, l / s, l / q, l / r, us[k " library"], us[k " soci"], mark(l <= 0.80 * s)
      w = 0
      if (p[2] ~ /^UpdateWithTime/) w = 0.60 / 5; else if (p[2] == "GetEntry") w = 0.30
      else if (p[2] == "AddEntry") w = 0.05; else if (p[2] == "DelEntry") w = 0.04
      else if (p[2] == "GetVersion") w = 0.01
      for (c = 1; c <= 4; ++c) { split("library soci sqlite reused", names, " "); mix[p[1] " " names[c]] += w * ins[k " " names[c]] }
      rowset[p[1]] = 1
      if (first[p[2]] == "") first[p[2]] = l; last[p[2]] = l
    }
    print ""
    print "Mix: 60% UpdateWithTime (its five cases alike), 30% GetEntry, 5% AddEntry, 4% DelEntry, 1% GetVersion"
    for (rows in rowset) {
      l = mix[rows " library"]; s = mix[rows " soci"]; q = mix[rows " sqlite"]; r = mix[rows " reused"]
      printf "%-8s library %d  soci %d  sqlite %d  reused %d   lib/soci %.2f  lib/sqlite %.2f%s  lib/reused %.2f%s\n", rows, l, s, q, r, l / s, l / q, mark(l <= 0.85 * q), l / r, mark(l <= 1.3 * r)
    }
    print ""
    print "Growth of the library'"'"'s instructions from the smallest to the largest table"
    for (op in first) printf "  %-24s %+.0f%%%s\n", op, 100 * (last[op] / first[op] - 1), mark(last[op] <= 1.3 * first[op])
  }' "$out/instructions" "$out/wall"

# The listing is most of the mix: where its instructions go, per call, in
# the library and in the floor (from callgrind's inclusive counts).
profile() {  # profile IMPL ROWS
  local f
  f="$(grep -l 'Trigger: Client Request: GetEntry' "$out"/cg-"$1"-"$2".* | sed -n 1p)"
  callgrind_annotate --inclusive=yes "$f" 2>/dev/null | awk -v calls="$calls" -v impl="$1" '
    function take(key, n) { if (!(key in v)) v[key] = n / calls }
    { n = $1; gsub(",", "", n) }
    /PROGRAM TOTALS/ { take("whole", n) }
    /json::FromString\(.*\[/ { take("json", n) }
    /\?\?\?:sqlite3_step \[/ { take("step", n) }
    /statement_impl::fetch\(\) \[/ { take("fetch", n) }
    END {
      printf "  %-8s whole call %9.0f   JsonCpp reading the criteria %9.0f   SQLite stepping %9.0f\n", impl, v["whole"], v["json"], v["step"]
      if ("fetch" in v) {
        printf "  %-8s SOCI'"'"'s rows (fetching, less the reading and stepping inside it) %9.0f\n", impl, v["fetch"] - v["json"] - v["step"]
        printf "  %-8s the rest (the statement, building and destroying the result) %9.0f\n", impl, v["whole"] - v["fetch"]
      } else {
        printf "  %-8s the rest (the statement, building and destroying the result) %9.0f\n", impl, v["whole"] - v["json"] - v["step"]
      }
    }'
}
rows_profiled="$(echo "$sizes" | awk '{ print $(NF > 1 ? 2 : 1) }')"
echo
echo "Where a listing of 50 bookmarks goes ($rows_profiled rows), instructions per call"
profile library "$rows_profiled"
profile reused "$rows_profiled"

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
