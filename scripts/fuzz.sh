#!/usr/bin/env bash
# Builds every libFuzzer target of the node library and of the desktop program
# (clang, ASan + UBSan) and runs each for a while, starting from its checked-in
# seed corpus (fuzzdata/<name> beside the target's source). Exits non-zero when
# the build fails or any target finds a crash, a leak, a time-out or an
# out-of-memory; a short run (e.g. 10 s each) serves CI as a check that every
# target builds and runs.
# Usage: scripts/fuzz.sh [seconds-per-target] [name-filter]
#   scripts/fuzz.sh 120          # every target, two minutes each
#   scripts/fuzz.sh 30 iblt      # only targets whose name contains "iblt"
# Environment: QC_FUZZ_JOBS (build jobs, default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
filter="${2:-}"
QC_EXTRA_PKGS="clang libclang-rt-14-dev" bash scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${QC_FUZZ_JOBS:-$(nproc)}"
list="build/fuzz/fuzz-targets.txt"
corpus_root="build/fuzz/corpus"
mkdir -p "$corpus_root"
status=0
ran=0
t0=$(date +%s)
while IFS=$'\t' read -r bin seeds; do
  [[ -z "$bin" ]] && continue
  name="$(basename "$bin")"
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  mkdir -p "$corpus_root/$name"
  dirs=("$corpus_root/$name")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  log="build/fuzz/$name.log"
  echo "== $name (${secs}s)"
  ran=$((ran + 1))
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dirs[@]}" </dev/null 2>"$log"; then
    echo "FAILED: $name (see $log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|Test unit written)' "$log" | head -5 || true
    status=1
  fi
  # Executions, and the coverage (edges) and features of the last report.
  execs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)"
  echo "   execs: ${execs:-?}  ${cov:-cov: ?}"
done <"$list"
if [[ $ran -eq 0 ]]; then
  echo "no fuzz target matches '${filter}'"
  exit 1
fi
echo "fuzz: $ran targets, $(( $(date +%s) - t0 )) s"
exit $status
