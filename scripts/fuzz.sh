#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each for a
# bounded time on a copy of its corpus in fuzz/corpus/. New inputs stay in
# the copy; add the interesting ones to the corpus by hand.
# Usage: scripts/fuzz.sh [SECONDS per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)" --target json_fuzzer row_fuzzer

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwickdb-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
for target in json row; do
  mkdir -p "$work/$target"
  cp fuzz/corpus/$target/* "$work/$target/"
  echo "== ${target}_fuzzer, ${seconds} s"
  # The row fuzzer keeps its database in its working directory.
  (cd "$work" && "$OLDPWD/build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" \
      -print_final_stats=1 "$work/$target" 2>&1) | grep -E 'Done|stat::number_of_executed_units|ERROR|SUMMARY|crash-|leak-' || true
  # A crash leaves its input behind and exits non-zero.
  found="$(find "$work" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*')"
  if [ -n "$found" ]; then
    mkdir -p build/fuzz/findings && cp $found build/fuzz/findings/
    echo "${target}_fuzzer found a failing input, kept in build/fuzz/findings:"
    for f in $found; do echo "  $(basename "$f"): $(head -c 200 "$f" | od -An -c | head -3)"; done
    exit 1
  fi
done
