#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the native
# suite with warnings as errors, the libraries' ABI against the last
# release's, the same suite under AddressSanitizer with
# UBSan, under ThreadSanitizer and under valgrind, each fuzzer for a
# minute, and the suite built for the appliance (PowerPC) under qemu.
# Usage: scripts/test.sh [STAGE ...]   stages: native abi asan tsan memcheck fuzz ppc
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native abi asan tsan memcheck fuzz ppc)
jobs="$(nproc)"

scripts/deps.sh valgrind clang libclang-rt-14-dev

# Fails when a test of the stage's CTest run skipped without being listed,
# with its reason, in tests/allowed-skips.list.
check_skips() {
  local name="$1"; shift
  python3 - "$name" tests/allowed-skips.list "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
stage, listing, reports = sys.argv[1], sys.argv[2], sys.argv[3:]
allowed = []
for line in open(listing):
    if line.strip() and not line.startswith("#"):
        where, test, reason = line.split(None, 2)
        allowed.append((where, test, reason.strip()))
unexpected = []
for report in reports:
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("status") == "run":
            continue
        out = case.findtext("system-out") or ""
        if not any(w in ("*", stage) and t == case.get("name") and r in out
                   for w, t, r in allowed):
            unexpected.append((report, case.get("name"), out.strip().splitlines()[-3:]))
for report, test, tail in unexpected:
    print(f"{report}: {test} did not run, and no listed reason covers it:", *tail, sep="\n  ")
sys.exit(1 if unexpected else 0)
PY
}

# Each test program run whole, shuffled and twice, as a developer may run
# it: no test may depend on another's order or on running alone.
run_whole() {
  local dir="$1" program
  for program in tarnwickdb_tests tarnwickdb_tool_tests tarnwickdb_reliability_tests; do
    echo "== $program --gtest_shuffle --gtest_repeat=2"
    "$dir/tests/$program" --gtest_shuffle --gtest_repeat=2 --gtest_brief=1
  done
}

stage() {
  local name="$1" start=$SECONDS
  echo "=== $name"
  case "$name" in
    native) preset=ci ;;
    asan|tsan|memcheck) preset="$name" ;;
    abi) scripts/abi.sh; echo "=== abi: $((SECONDS - start)) s"; return ;;
    fuzz) scripts/fuzz.sh 60; echo "=== fuzz: $((SECONDS - start)) s"; return ;;
    ppc)
      rm -f build/ppc/ctest-junit*.xml
      scripts/target.sh
      check_skips ppc build/ppc/ctest-junit*.xml
      echo "=== ppc: $((SECONDS - start)) s"
      return ;;
    *) echo "unknown stage $name" >&2; exit 2 ;;
  esac
  cmake --preset "$preset"
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs"
  check_skips "$name" "build/$preset/ctest-junit.xml"
  [ "$name" != native ] || run_whole "build/$preset"
  echo "=== $name: $((SECONDS - start)) s"
}

for s in "${stages[@]}"; do stage "$s"; done
