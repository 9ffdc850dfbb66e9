#!/usr/bin/env bash
# Builds every libFuzzer target of the node library and of the desktop program
# (clang, ASan + UBSan) and runs each for a while, starting from its checked-in
# seed corpus (fuzzdata/<name> beside the target's source). Exits non-zero when
# the build fails or any target finds a crash, a leak, a time-out or an
# out-of-memory (the input is kept in build/fuzz/artifacts/); a short run (e.g. 10 s each) serves CI as a check that every
# target builds and runs.
# Usage: scripts/fuzz.sh [seconds-per-target] [name-filter]
#   scripts/fuzz.sh 120          # every target, two minutes each
#   scripts/fuzz.sh 30 iblt      # only targets whose name contains "iblt"
# Environment: QC_FUZZ_JOBS (build jobs, default: the number of cores);
#   QC_FUZZ_PARALLEL (targets run at the same time, default 1);
#   QC_FUZZ_PREBUILT=1 (build/fuzz is built already: run only, and only the
#   targets whose program exists; scripts/test.sh);
#   QC_FUZZ_DEADLINE (a time in seconds since the epoch: no target runs past
#   it; a target started near it gets what is left, and targets for which
#   less than 2 s is left are not started; their seeds run in the default
#   build's tests).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
filter="${2:-}"
par="${QC_FUZZ_PARALLEL:-1}"
[[ "$par" =~ ^[1-9][0-9]*$ ]] || { echo "QC_FUZZ_PARALLEL must be a positive number"; exit 2; }
if [ "${QC_FUZZ_PREBUILT:-0}" != 1 ]; then
  QC_EXTRA_PKGS="clang libclang-rt-14-dev" bash scripts/deps.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${QC_FUZZ_JOBS:-$(nproc)}"
fi
list="build/fuzz/fuzz-targets.txt"
corpus_root="build/fuzz/corpus"
mkdir -p "$corpus_root"

# Runs one target; prints its summary (at once, so parallel runs do not
# interleave) and returns non-zero when the target failed.
run_one() {
  local bin="$1" seeds="$2" secs="$3" name log dirs rc=0 out execs cov
  name="$(basename "$bin")"
  mkdir -p "$corpus_root/$name"
  dirs=("$corpus_root/$name")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  log="build/fuzz/$name.log"
  mkdir -p build/fuzz/artifacts
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$name-" "${dirs[@]}" </dev/null 2>"$log" >/dev/null || rc=$?
  # Executions, and the coverage (edges) and features of the last report.
  execs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)"
  out="== $name (${secs}s)"$'\n'"   execs: ${execs:-?}  ${cov:-cov: ?}"
  if [[ $rc -ne 0 ]]; then
    out+=$'\n'"FAILED: $name (exit $rc, see $log)"
    # The sanitizer's or libFuzzer's report ("==N==ERROR", "==N== ERROR:
    # libFuzzer: …") and where the input was written (a line that starts
    # with the artifact prefix).
    out+=$'\n'"$(grep -m 5 -E '^==[0-9]+== ?ERROR|^SUMMARY|Test unit written to|libFuzzer: (timeout|out-of-memory)' "$log" || true)"
  fi
  cat <<<"$out"  # one write, so parallel summaries do not interleave
  return $rc
}

status=0
ran=0
skipped=0
late=0
running=0
deadline="${QC_FUZZ_DEADLINE:-}"
[[ -z "$deadline" || "$deadline" =~ ^[0-9]+$ ]] || { echo "QC_FUZZ_DEADLINE must be a time in seconds"; exit 2; }
t0=$(date +%s)
# The targets to run: those the filter names and, in a prebuilt run, those
# built (scripts/test.sh may stop the build).
todo=()
while IFS=$'\t' read -r bin seeds; do
  [[ -z "$bin" ]] && continue
  name="$(basename "$bin")"
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  if [[ "${QC_FUZZ_PREBUILT:-0}" = 1 && ! -x "$bin" ]]; then
    skipped=$((skipped + 1))
    continue
  fi
  todo+=("$bin"$'\t'"$seeds")
done <"$list"
for i in "${!todo[@]}"; do
  IFS=$'\t' read -r bin seeds <<<"${todo[$i]}"
  if [[ $running -ge $par ]]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  t="$secs"
  if [[ -n "$deadline" ]]; then
    # Some 2 s of a target go to its start, its seeds and its report. What is
    # left before the deadline is shared among the targets still to start,
    # $par at a time, so none is left out for the time the first ones took;
    # each gets at least 2 s while that much is left.
    avail=$(( deadline - $(date +%s) ))
    left=$(( avail - 2 ))
    if (( left < 2 )); then
      late=$(( ${#todo[@]} - i ))
      break
    fi
    share=$(( avail * par / (${#todo[@]} - i) - 2 ))
    (( share < t )) && t=$share
    (( t < 2 )) && t=2
    (( left < t )) && t=$left
  fi
  ran=$((ran + 1))
  run_one "$bin" "$seeds" "$t" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || status=1
  running=$((running - 1))
done
if [[ $ran -eq 0 && $late -eq 0 ]]; then
  echo "no fuzz target matches '${filter}'"
  exit 1
fi
echo "fuzz: $ran targets$([[ $skipped -gt 0 ]] && echo " ($skipped not built, skipped)")$([[ $late -gt 0 ]] && echo " ($late not started: the deadline was near)"), $(( $(date +%s) - t0 )) s$([[ $status -ne 0 ]] && echo ', FAILED')"
exit $status
