#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan + UBSan) and runs each for a while.
# Usage: scripts/fuzz.sh [seconds-per-target] [name-filter]
#   scripts/fuzz.sh 120          # every target, two minutes each
#   scripts/fuzz.sh 30 iblt      # only targets whose name contains "iblt"
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
filter="${2:-}"
QC_EXTRA_PKGS="clang libclang-rt-14-dev" bash scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
corpus_root="build/fuzz/corpus"
mkdir -p "$corpus_root"
status=0
while IFS= read -r bin; do
  name="$(basename "$bin")"
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  mkdir -p "$corpus_root/$name"
  echo "== $name (${secs}s)"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus_root/$name" 2>"build/fuzz/$name.log"; then
    echo "FAILED: $name (see build/fuzz/$name.log)"
    status=1
  fi
  grep -E '^stat::number_of_executed_units' "build/fuzz/$name.log" || true
done < <(find build/fuzz -type f -perm -u+x -name '*_fuzz' | sort)
exit $status
