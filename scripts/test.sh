#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs every test.
# Exits non-zero on any failure. Usage: scripts/test.sh [preset]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
jobs="$(nproc)"

t0=$(date +%s)
bash scripts/deps.sh

# The web UI first: its production build (orx-velt/ui/dist) is what the
# desktop program embeds, so it must exist when CMake configures.
if [ -f orx-velt/ui/package.json ] && [ -x scripts/ui-test.sh ]; then
  bash scripts/ui-test.sh
fi

cmake --preset "$preset"
t1=$(date +%s)
cmake --build --preset "$preset" -j "$jobs"
t2=$(date +%s)

ctest --preset "$preset" -j "$jobs"
t3=$(date +%s)

echo "build: $((t2 - t1)) s (configure $((t1 - t0)) s incl. deps), tests: $((t3 - t2)) s"
