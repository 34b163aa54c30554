#!/usr/bin/env bash
# Installs what is missing, builds the development preset, creates its
# database from the reference schema and runs the example against it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh sqlite3
cmake --preset dev >/dev/null
cmake --build --preset dev --parallel "$(nproc)" >/dev/null
db=build/dev/tarnwick.db
rm -f "$db" && sqlite3 "$db" < schema/tarnwick.sql
build/dev/examples/quickstart
