#!/usr/bin/env bash
# Builds the appliance's form (32-bit big-endian PowerPC) and runs every
# test on it under qemu on each supported CPU model, checks that each byte
# order reads the other's database, then stages the shipped layout: the three
# libraries (versioned sonames, RUNPATH /var/packages/Tarnwick/target/lib),
# their dependencies beside them, the headers, the tool and the schema.
# Usage: scripts/target.sh   -> build/ppc (tests), build/ppc-stage (layout)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
export TARNWICK_TARGET_PREFIX="${TARNWICK_TARGET_PREFIX:-/var/tmp/tarnwickdb-target/prefix}"

scripts/target-deps.sh

start=$SECONDS
cmake --preset ppc
cmake --build --preset ppc --parallel "$jobs"
echo "=== target build: $((SECONDS - start)) s"
# The appliances' cores: qemu's default, e300 (MPC83xx), the 7400 family
# (G4) and 603e-class parts. All are 32-bit big-endian with a classic FPU.
for cpu in default e300c3 7400 603e; do
  start=$SECONDS
  if [ "$cpu" = default ]; then
    env -u QEMU_CPU ctest --preset ppc --parallel "$jobs"
  else
    QEMU_CPU="$cpu" ctest --preset ppc --parallel "$jobs"
  fi
  echo "=== target tests on $cpu: $((SECONDS - start)) s"
done

# Disks move between appliance models: each byte order reads the other's file.
cmake --preset ci >/dev/null
cmake --build --preset ci --parallel "$jobs" --target tarnwickdb_tool >/dev/null
scripts/cross-endian.sh build/ci/tools/tarnwickdb build/ppc/tools/tarnwickdb

stage=build/ppc-stage
rm -rf "$stage"
cmake --preset ppc-release >/dev/null
cmake --build --preset ppc-release --parallel "$jobs" >/dev/null
cmake --install build/ppc-release --prefix "$stage" >/dev/null
# The dependencies ship as shared libraries beside the package's own.
for lib in libsoci_core libsoci_sqlite3 libjsoncpp libsqlite3; do
  cp -a "$TARNWICK_TARGET_PREFIX"/lib/"$lib".so.* "$stage/lib/"
done
rm -rf "$stage/lib/cmake" "$stage/lib/pkgconfig"

# The layout holds what the appliance expects.
runpath=/var/packages/Tarnwick/target/lib
for f in lib/libtarnwickdb.so.4 lib/libpelldbquery.so.4 lib/libtarnwickpref.so.1 bin/tarnwickdb; do
  readelf -h "$stage/$f" | grep -q 'PowerPC' || { echo "$f is not a PowerPC binary" >&2; exit 1; }
  readelf -d "$stage/$f" | grep -q "RUNPATH.*\[$runpath\]" || { echo "$f lacks RUNPATH $runpath" >&2; exit 1; }
done
for f in share/tarnwickdb/tarnwick.sql include/tarnwickdb/db/bookmark.h lib/libsoci_core.so.4.0 lib/libjsoncpp.so.25 lib/libsqlite3.so.0; do
  [ -e "$stage/$f" ] || { echo "the layout lacks $f" >&2; exit 1; }
done
grep -q -a -F /var/packages/Tarnwick/etc/tarnwick.db "$stage/lib/libtarnwickdb.so.4" ||
  { echo "the shipped library does not open /var/packages/Tarnwick/etc/tarnwick.db" >&2; exit 1; }
echo "=== staged the appliance's layout in $stage:"
(cd "$stage" && find . -type f -o -type l | sort | sed 's/^\.\//  /')
