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

stage() {
  local name="$1" start=$SECONDS
  echo "=== $name"
  case "$name" in
    native) preset=ci ;;
    asan|tsan|memcheck) preset="$name" ;;
    abi) scripts/abi.sh; echo "=== abi: $((SECONDS - start)) s"; return ;;
    fuzz) scripts/fuzz.sh 60; echo "=== fuzz: $((SECONDS - start)) s"; return ;;
    ppc) scripts/target.sh; echo "=== ppc: $((SECONDS - start)) s"; return ;;
    *) echo "unknown stage $name" >&2; exit 2 ;;
  esac
  cmake --preset "$preset"
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs"
  echo "=== $name: $((SECONDS - start)) s"
}

for s in "${stages[@]}"; do stage "$s"; done
