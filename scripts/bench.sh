#!/usr/bin/env bash
# Measures every operation of the library against SOCI by hand and SQLite's
# C API (statements prepared per call), and the floor (the least work over
# the same types), twice, so that the noise shows: instructions per call under callgrind (collected around the
# calls only) and wall time, on a memory filesystem at 1,000, 100,000 and
# 1,000,000 rows per table, with glibc's allocator as the appliance runs it;
# then the writes on the normal filesystem, in rounds of turns.
# Usage: scripts/bench.sh   (SIZES="1000 100000" CALLS=100 ROUNDS=15 to change)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
sizes="${SIZES:-1000 100000 1000000}"
calls="${CALLS:-100}"
rounds="${ROUNDS:-15}"

scripts/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci --parallel "$(nproc)" --target tarnwickdb_bench >/dev/null
bench="$root/build/ci/bench/tarnwickdb_bench"
mem="${BENCH_MEMORY_DIR:-/dev/shm/tarnwickdb-bench}"
disk="$root/build/bench-disk"
mkdir -p "$mem" "$disk"
out="$mem/results"
rm -rf "$out" && mkdir -p "$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
for rows in $sizes; do
  echo "== $rows rows per table"
  (cd "$mem" && "$bench" prefill "$rows" && "$bench" check "$rows")
  for impl in library soci sqlite floor floor-aa; do
    (cd "$mem" && valgrind --tool=callgrind --collect-atstart=no \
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
echo "operation <= 0.80 x SOCI by hand and <= 1.15 x the floor (GetVersion 1.30); the mix"
echo "<= 0.85 x SQLite prepared per call and <= 1.05 x the floor; A/A: the floor against itself;"
echo "every figure within 5 % from the smallest table to the largest"
awk '
  function mark(ok, t) { return ok ? "" : " (" t " missed)" }
  FNR == NR { ins[$1 " " $2 " " $3] = $4; if (!(($1 " " $2) in seen)) { seen[$1 " " $2] = 1; order[++n] = $1 " " $2 } next }
  { us[$1 " " $2 " " $3] = $4 }
  END {
    split("library soci sqlite floor floor-aa", names, " ")
    printf "%-8s %-23s %9s %9s %9s %9s %8s %8s %8s %7s %8s %8s\n", "rows", "operation", "library", "soci", "sqlite", "floor", "lib/soci", "lib/sql", "lib/flo", "A/A", "lib µs", "flo µs"
    for (i = 1; i <= n; ++i) {
      k = order[i]; split(k, p, " ")
      l = ins[k " library"]; s = ins[k " soci"]; q = ins[k " sqlite"]; r = ins[k " floor"]; a = ins[k " floor-aa"]
      bound = p[2] == "GetVersion" ? 1.30 : 1.15
      printf "%-8s %-23s %9d %9d %9d %9d %8.2f %8.2f %8.3f %7.4f %8s %8s%s%s\n", p[1], p[2], l, s, q, r, l / s, l / q, l / r, a / r, us[k " library"], us[k " floor"], mark(l <= 0.80 * s, "0.80 x soci"), mark(l <= bound * r, bound " x floor")
      w = 0
      if (p[2] ~ /^UpdateWithTime/) w = 0.60 / 5; else if (p[2] == "GetEntry") w = 0.30
      else if (p[2] == "AddEntry") w = 0.05; else if (p[2] == "DelEntry") w = 0.04
      else if (p[2] == "GetVersion") w = 0.01
      for (c = 1; c <= 5; ++c) mix[p[1] " " names[c]] += w * ins[k " " names[c]]
      if (!(p[1] in rowset)) { rowset[p[1]] = 1; sizes[++m] = p[1] }
      if (first[p[2]] == "") { first[p[2]] = l; firstr[p[2]] = l / r }
      last[p[2]] = l; lastr[p[2]] = l / r
    }
    print ""
    print "Mix: 60% UpdateWithTime (its five cases alike), 30% GetEntry, 5% AddEntry, 4% DelEntry, 1% GetVersion"
    for (i = 1; i <= m; ++i) {
      rows = sizes[i]
      l = mix[rows " library"]; s = mix[rows " soci"]; q = mix[rows " sqlite"]; r = mix[rows " floor"]; a = mix[rows " floor-aa"]
      printf "%-8s library %d  soci %d  sqlite %d  floor %d   lib/soci %.2f  lib/sqlite %.2f%s  lib/floor %.3f%s  A/A %.4f\n", rows, l, s, q, r, l / s, l / q, mark(l <= 0.85 * q, "0.85"), l / r, mark(l <= 1.05 * r, "1.05"), a / r
    }
    print ""
    print "The library'"'"'s instructions, and its ratio to the floor, from the smallest to the largest table"
    for (i = 1; i <= n; ++i) { split(order[i], p, " "); if (p[1] == sizes[1]) ops[++o] = p[2] }
    for (i = 1; i <= o; ++i) {
      op = ops[i]; g = 100 * (last[op] / first[op] - 1); h = 100 * (lastr[op] / firstr[op] - 1)
      printf "  %-24s %+6.1f%%%-14s  ratio to the floor %+.1f%%\n", op, g, mark(g <= 5 && g >= -5, "5 %"), h
    }
    g = 100 * (mix[sizes[m] " library"] / mix[sizes[1] " library"] - 1)
    printf "  %-24s %+.1f%%%s\n", "the mix", g, mark(g <= 5 && g >= -5, "5 %")
  }' "$out/instructions" "$out/wall"

# The listing is most of the mix: where its instructions go, per call, in
# the library and in the floor (from callgrind's inclusive counts).
profile() {  # profile IMPL ROWS
  local f
  f="$(grep -l 'Trigger: Client Request: GetEntry' "$out"/cg-"$1"-"$2".* | sed -n 1p)"
  callgrind_annotate --inclusive=yes "$f" 2>/dev/null | awk -v calls="$calls" -v impl="$1" '
    function take(key, n) { if (!(key in v) || n / calls > v[key]) v[key] = n / calls }
    { n = $1; gsub(",", "", n) }
    /PROGRAM TOTALS/ { take("whole", n) }
    /json::FromString\(.*\[/ || /Floor::ReadCriteria\(.*\[/ { take("json", n) }
    /\?\?\?:sqlite3_step \[/ { take("step", n) }
    /statement_impl::fetch\(\) \[/ { take("fetch", n) }
    END {
      printf "  %-8s whole call %9.0f   reading the criteria %9.0f   SQLite stepping %9.0f\n", impl, v["whole"], v["json"], v["step"]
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
profile floor "$rows_profiled"

echo
echo "Writes on the normal filesystem ($disk), 100,000 rows, median per call and of the"
echo "ratios per round (the schema's WAL mode, synchronous commits)"
(cd "$mem" && "$bench" prefill 100000)
cp -f "$mem/template-100000.db" "$disk/"
(cd "$disk" && "$bench" disk 100000 "$rounds" 10)

echo
echo "Memory of one user's listing at the bounds"
(cd "$mem" && "$bench" memory)
