#!/usr/bin/env bash
# A database written by one byte order reads identically on the other, both
# ways: the PowerPC tool (under qemu) and the build machine's tool each
# write every kind of value, then each reads what the other wrote.
# Usage: scripts/cross-endian.sh NATIVE_TOOL PPC_TOOL   (run by target.sh)
set -euo pipefail
native="$1"
ppc="$2"
prefix="${TARNWICK_TARGET_PREFIX:-/var/tmp/tarnwickdb-target/prefix}"
work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
on_native() { "$native" "$@"; }
on_ppc() { qemu-ppc -L /usr/powerpc-linux-gnu -E LD_LIBRARY_PATH="$prefix/lib" "$ppc" "$@"; }

write() {  # write TOOL DB: every kind of value the library stores
  local tool="$1" db="$2" max=4294967295
  "$tool" --db "$db" init >/dev/null
  # Times past 2038 are in the future, where a second search would fold into
  # the first: one user each.
  "$tool" --db "$db" history record 2147483648 "検索 café" --time 2147483648 >/dev/null
  "$tool" --db "$db" history record "$max" "ünïcødé" --time 9223372036854775807 >/dev/null
  "$tool" --db "$db" history record 1 plain --time 1 >/dev/null
  "$tool" --db "$db" bookmark add "$max" "Ångström 日本" "k" \
    '{"n":[0,-1,2147483648,-9223372036854775808,18446744073709551615,1.5e-300,-2.25,1e308],"s":"\u00e9\ud83d\ude00"}' >/dev/null
  "$tool" --db "$db" bookmark add 1 "plain" "" '[true,false,null,{"":{}}]' >/dev/null
}

read_all() {  # read_all TOOL DB: everything, as the tool prints it
  local tool="$1" db="$2"
  for uid in 1 2147483648 4294967295; do
    "$tool" --db "$db" --json history list "$uid"
    "$tool" --db "$db" --json bookmark list "$uid"
  done
  "$tool" --db "$db" --json version
  "$tool" --db "$db" check | sed 's/^[^:]*: //'
}

status=0
for writer in native ppc; do
  reader=$([ "$writer" = native ] && echo ppc || echo native)
  db="$work/by-$writer.db"
  write "on_$writer" "$db"
  read_all "on_$writer" "$db" >"$work/$writer-reads-own"
  read_all "on_$reader" "$db" >"$work/$reader-reads-$writer"
  if cmp -s "$work/$writer-reads-own" "$work/$reader-reads-$writer"; then
    echo "written on $writer, read on $reader: identical ($(wc -l <"$work/$writer-reads-own") lines)"
  else
    echo "written on $writer, read on $reader: DIFFERENT" >&2
    diff "$work/$writer-reads-own" "$work/$reader-reads-$writer" >&2 || true
    status=1
  fi
done
# Both files hold the same values, whichever byte order wrote them.
cmp -s "$work/native-reads-own" "$work/ppc-reads-own" ||
  { echo "the two byte orders stored different values" >&2; diff "$work/native-reads-own" "$work/ppc-reads-own" >&2; status=1; }
exit "$status"
