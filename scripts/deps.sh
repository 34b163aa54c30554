#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they
# are missing. Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail

packages=(g++ cmake make pkg-config libsoci-dev libjsoncpp-dev rapidjson-dev libsqlite3-dev
          libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev valgrind sqlite3 python3 help2man
          man-db abigail-tools "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Run as root to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
