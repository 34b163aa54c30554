#!/usr/bin/env bash
# Builds the appliance's dependencies (32-bit big-endian PowerPC) from
# Debian's source packages into a prefix outside the source tree: SQLite,
# JsonCpp and SOCI (sqlite3 backend only), GoogleTest from the host's
# googletest sources, and the headers of CLI11 and RapidJSON. A prefix
# that already holds the same versions is reused. The machine's apt
# configuration and lists are never changed: sources are fetched through a
# private apt state.
# Usage: scripts/target-deps.sh   (TARNWICK_TARGET_PREFIX to move the prefix)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
prefix="${TARNWICK_TARGET_PREFIX:-/var/tmp/tarnwickdb-target/prefix}"
# The prefix is replaced only when this script made it (its stamp is
# there) or when it holds nothing: a prefix named by mistake ($HOME) is
# never emptied.
if [ -e "$prefix" ] && [ ! -f "$prefix/.versions" ] && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
  echo "$prefix holds files this script did not make; choose an empty or new TARNWICK_TARGET_PREFIX" >&2
  exit 1
fi
# Sources and builds go to a folder of the script's own, removed at the end.
work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwickdb-target-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT
toolchain="$root/cmake/powerpc-linux-gnu.cmake"
jobs="$(nproc)"
flags="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
# What Debian's configure finds in glibc, which the amalgamation cannot
# detect by itself: without HAVE_USLEEP every sleep inside SQLite (the log
# index's retries) rounds up to whole seconds.
sqlite_have="-DHAVE_USLEEP=1 -DHAVE_FDATASYNC=1 -DHAVE_LOCALTIME_R=1 -DHAVE_GMTIME_R=1"
sqlite_have+=" -DHAVE_STRCHRNUL=1 -DHAVE_MALLOC_USABLE_SIZE=1 -DHAVE_ISNAN=1"

step_no=0
step() {  # step TITLE COMMAND...: runs COMMAND with its output in a log
  step_no=$((step_no + 1))
  local log="$work/logs/$step_no.log" start=$SECONDS
  printf '[%2d] %s ... ' "$step_no" "$1"
  shift
  if ("$@") >"$log" 2>&1; then
    echo "done ($((SECONDS - start)) s)"
  else
    echo "FAILED; its log, $log:"
    tail -n 60 "$log"
    exit 1
  fi
}

mkdir -p "$work/logs"
scripts/deps.sh g++-powerpc-linux-gnu qemu-user dpkg-dev tcl googletest libcli11-dev rapidjson-dev

# A private apt state: the system's deb entries turned into deb-src.
apt_dir="$work/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1")
private_apt() {
  rm -rf "$apt_dir" && mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
  else
    : >"$apt_dir/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^deb /deb-src /p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  apt-get "${apt_opts[@]}" update
}
step "apt source lists (private state in $apt_dir)" private_apt

version_of() { apt-cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ { print $2; exit }'; }
stamp="soci=$(version_of soci) jsoncpp=$(version_of libjsoncpp) sqlite3=$(version_of sqlite3)"
stamp+=" googletest=$(dpkg-query -W -f='${Version}' googletest) cli11=$(dpkg-query -W -f='${Version}' libcli11-dev)"
stamp+=" rapidjson=$(dpkg-query -W -f='${Version}' rapidjson-dev)"
stamp+=" gcc=$(powerpc-linux-gnu-g++ -dumpfullversion) flags=$flags sqlite=$sqlite_have shell"
stamp+=" toolchain=$(sha256sum <"$toolchain" | cut -c1-16)"
if [ -f "$prefix/.versions" ] && [ "$(cat "$prefix/.versions")" = "$stamp" ]; then
  echo "reusing $prefix: $stamp"
  exit 0
fi
echo "building into $prefix: $stamp"
rm -rf "$prefix" && mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include" "$work/src"

fetch() { cd "$work/src" && apt-get "${apt_opts[@]}" source soci libjsoncpp sqlite3; }
step "fetch and unpack soci, libjsoncpp and sqlite3 sources" fetch

sqlite() {
  local src
  src="$(find "$work/src" -maxdepth 1 -type d -name 'sqlite3-*' | head -1)"
  mkdir -p "$work/sqlite-host" && cd "$work/sqlite-host"
  # The amalgamation is generated on the host (tclsh), then cross-compiled.
  "$src/configure" >/dev/null
  make -j"$jobs" sqlite3.c shell.c
  powerpc-linux-gnu-gcc -O2 -fPIC -shared $flags $sqlite_have -DSQLITE_THREADSAFE=1 \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_SECURE_DELETE -DSQLITE_MAX_SCHEMA_RETRY=25 \
    sqlite3.c -o "$prefix/lib/libsqlite3.so.0" -Wl,-soname,libsqlite3.so.0 -lpthread -ldl -lm \
    -Wl,-z,max-page-size=4096 -Wl,-z,common-page-size=4096  # as the toolchain file says
  ln -sf libsqlite3.so.0 "$prefix/lib/libsqlite3.so"
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
  # The shell too: the tests' independent client must share the log's
  # index, which is in native byte order, with the library.
  powerpc-linux-gnu-gcc -O2 $flags $sqlite_have shell.c -o "$prefix/bin/sqlite3" \
    -I. -L"$prefix/lib" -lsqlite3 -lm
}
step "SQLite: amalgamation on the host, library for the target" sqlite

cmake_build() {  # cmake_build SOURCE BUILD [options...]
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@"
  cmake --build "$build" --parallel "$jobs"
  cmake --install "$build"
}

jsoncpp() {
  cmake_build "$(find "$work/src" -maxdepth 1 -type d -name 'libjsoncpp-*' | head -1)" "$work/build-jsoncpp" \
    -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_EXAMPLE=OFF
}
step "JsonCpp" jsoncpp

soci() {
  cmake_build "$(find "$work/src" -maxdepth 1 -type d -name 'soci-*' | head -1)" "$work/build-soci" \
    -DSOCI_CXX11=ON -DSOCI_SHARED=ON -DSOCI_STATIC=OFF -DSOCI_TESTS=OFF -DWITH_BOOST=OFF \
    -DSOCI_EMPTY=OFF -DSOCI_DB2=OFF -DSOCI_FIREBIRD=OFF -DSOCI_MYSQL=OFF -DSOCI_ODBC=OFF \
    -DSOCI_ORACLE=OFF -DSOCI_POSTGRESQL=OFF -DSOCI_SQLITE3=ON -DWITH_DB2=OFF -DWITH_FIREBIRD=OFF \
    -DWITH_MYSQL=OFF -DWITH_ODBC=OFF -DWITH_ORACLE=OFF -DWITH_POSTGRESQL=OFF -DWITH_SQLITE3=ON \
    -DSQLITE3_INCLUDE_DIR="$prefix/include" -DSQLITE3_LIBRARIES="$prefix/lib/libsqlite3.so"
}
step "SOCI (C++11, sqlite3 backend only)" soci

googletest() {
  cmake_build /usr/src/googletest "$work/build-googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}
step "GoogleTest" googletest

cli11() {  # headers only
  cp -r /usr/include/CLI "$prefix/include/"
  mkdir -p "$prefix/share/cmake" && cp -r /usr/share/cmake/CLI11 "$prefix/share/cmake/"
}
step "CLI11 headers" cli11

rapidjson() {  # headers only, the same for every target
  cp -r /usr/include/rapidjson "$prefix/include/"
}
step "RapidJSON headers" rapidjson

echo "$stamp" >"$prefix/.versions"
echo "dependencies ready in $prefix"
