#!/usr/bin/env bash
# Installs what is missing, builds the development preset, creates its
# database with `tarnwickdb init` and runs a short session through the tool.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --parallel "$(nproc)" >/dev/null

db=build/dev/tarnwick.db
tool=build/dev/tools/tarnwickdb
rm -f "$db" "$db-wal" "$db-shm"

run() {
  local shown="\$ tarnwickdb" arg
  for arg in "$@"; do
    if [[ "$arg" =~ ^[A-Za-z0-9_./-]+$ ]]; then shown+=" $arg"; else shown+=" '$arg'"; fi
  done
  echo "$shown"
  local rc=0
  "$tool" "$@" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || echo "(exit $rc)"
}

run init
run version
echo "# a search, then a refined one right after it: folded into one entry"
run history record 1026 holiday
run history record 1026 "holiday photos"
sleep 3
echo "# three seconds later a new search is an entry of its own; a repeated"
echo "# keyword refreshes its entry instead of adding one"
run history record 1026 budget
run history record 1026 "holiday photos"
run history list 1026
run bookmark add 1026 Holidays "holiday photos" '{"ext":["jpg","png"],"modified":"last_year"}'
run bookmark add 1026 Budget budget '{"ext":["xlsx"]}'
run bookmark add 1026 Holidays "other photos"
run bookmark list 1026
run bookmark delete 1026 Holidays
run bookmark list 1026

echo
echo "# a support engineer's session on a scratch copy of a customer's file"
cd build/dev
scratch=customer.db
rm -f "$scratch" "$scratch"-* copy.db marks.json
cp tarnwick.db "$scratch"
tool=tools/tarnwickdb
run --db "$scratch" check
run --db "$scratch" backup copy.db
echo "# a row that another program wrote badly: the user's list fails, check names it"
sql="INSERT INTO bookmark (uid, name, keyword, criteria) VALUES (1026, 'Broken', 'x', '{\"ext\":');"
echo "\$ sqlite3 $scratch \"$sql\""
sqlite3 "$scratch" "$sql"
run --db "$scratch" bookmark list 1026
run --db "$scratch" check
run --db "$scratch" bookmark delete 1026 Broken
echo "\$ tarnwickdb --db $scratch bookmark export 1026 > marks.json"
"$tool" --db "$scratch" bookmark export 1026 >marks.json
run --db "$scratch" bookmark import 1031 marks.json
run --db "$scratch" bookmark import 1031 marks.json
run --db "$scratch" user purge 1026
run --db "$scratch" --json check
run --db copy.db bookmark list 1026
