#!/usr/bin/env bash
# Installs dependencies, builds and tests the web UI, configures, builds and runs
# every test: one stage after another, each with a banner and its time, and a
# summary at the end (also when a stage fails: it names the stage).
#
# Usage: scripts/test.sh [preset]          (default: default; e.g. asan)
# Environment:
#   QC_WERROR=1        compiler warnings are errors (CI)
#   QC_SANITIZER=1     adds the stage "sanitizer" (CI): one clang ASan + UBSan
#                      build (preset fuzz), made beside the tests at the lowest
#                      priority, runs every fuzz target from its seed corpus,
#                      QC_FUZZ_BUDGET seconds (default 300) shared among them,
#                      at most QC_FUZZ_SECONDS (default 10) each; with
#                      QC_SANITIZER_TESTS=1 the same build first runs the node
#                      library's tests
#   QC_RUN_BUDGET=S    with QC_SANITIZER=1: the whole run should end within S
#                      seconds (CI: 3600); the clang build is stopped when
#                      finishing it would leave less than the fuzz budget (or
#                      than 4 s a target, QC_JOBS at a time), and
#                      only the fuzz targets built by then are fuzzed (every
#                      target's seeds also run in the default build's tests);
#                      the clang build is made at -O0 where, by the time the
#                      default build took, it would not end in time at -O1
#   QC_SANITIZER_OPT=F the clang build's optimisation flag, whatever the
#                      budget (default: the preset's -O1, or -O0 as above)
#   QC_JOBS=N          parallel jobs (default: nproc)
#   QC_BUILD_STALL=S   a build in which no step has ended for S seconds
#                      (default 900): its running steps are named and
#                      stopped, and it is made once more without ccache
# apt's output goes to build/logs/apt.log.
set -uo pipefail
cd "$(dirname "$0")/.."
# The compiler cache keys paths inside the tree relative to the build folder,
# so another clone of the tree (another folder) reuses what one has built.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
preset="${1:-default}"
jobs="${QC_JOBS:-$(nproc)}"
logdir="build/logs"
mkdir -p "$logdir"
touch "$logdir/.run-start"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory; $jobs parallel jobs"

names=()
results=()
failed=()
t_all=$(date +%s)
current=""

summary() {
  local rc=$?
  # A child of this shell that is stopped just after it was forked (a
  # watcher stopped as its build ends at once) runs this handler too: bash
  # takes the signal before the child has let go of the traps. Only the
  # run's own shell reports and stops the works beside it.
  [ "$BASHPID" = "$$" ] || exit "$rc"
  watched_stop
  sanitizer_build_stop
  background_stop
  echo
  echo "==================== summary (preset $preset) ===================="
  local i
  for i in "${!names[@]}"; do
    printf '  %-10s %s\n' "${names[$i]}" "${results[$i]}"
  done
  # A stage cut short (the run was stopped while it ran) failed as well.
  if [ -n "$current" ]; then
    printf '  %-10s FAILED\n' "$current"
    failed+=("$current")
  fi
  if [ ${#failed[@]} -gt 0 ]; then
    if [ ${#failed[@]} -eq 1 ]; then echo "  failed stage: ${failed[*]}"; else echo "  failed stages: ${failed[*]}"; fi
  fi
  hung_report
  echo "  total: $(( $(date +%s) - t_all )) s"
  cache_report
  usable_programs
  failure_excerpt
  exit $rc
}
# After a stage that failed once the build had begun: which of the programs
# are built and up to date with the tree, so usable, and where.
usable_programs() {
  case "${failed[0]:-}" in "" | packages | configure) return 0 ;; esac
  local dir="build/$preset" t path usable=() others=()
  [ -f "$dir/build.ninja" ] || return 0
  while IFS=$'\t' read -r t path; do
    [ "$t" = qcnode_shared ] && t=libqcnode.so
    if [ "$path" = - ]; then others+=("$t"); else usable+=("$(printf '    %-24s %s' "$t" "$dir/$path")"); fi
  done < <(bash scripts/built_programs.sh "$dir" qcnode qcnode-sign qcnode-standin-manager qcnode_shared orx-velt)
  if [ ${#usable[@]} -gt 0 ]; then
    echo "  built and usable (up to date with the tree) although the run failed:"
    printf '%s\n' "${usable[@]}"
  fi
  [ ${#others[@]} -eq 0 ] || echo "  not built, or not up to date: ${others[*]}"
}
# The first failed checks of the test runs, last, so that a log cut to its end
# still says what failed (the logs hold the whole output).
failure_excerpt() {
  case " ${failed[*]} " in *" tests "* | *" network "*) ;; *) return 0 ;; esac
  local logs lines
  logs=$(find "$logdir" -maxdepth 1 -name 'ctest-*.log' -newer "$logdir/.run-start" 2>/dev/null)
  [ -n "$logs" ] || return 0
  # shellcheck disable=SC2086
  lines=$(awk '/: Failure$/ { n = 4 } /^\[  FAILED  \] [A-Za-z]/ { n = 1 } n > 0 { if (shown++ < 20) print; n-- }' $logs)
  [ -n "$lines" ] || return 0
  echo "  first failed checks (whole output in $logdir/ctest-*.log):"
  printf '%s\n' "$lines" | cut -c1-200 | sed 's/^/    /'
}
trap summary EXIT

# The compiler cache's hits and misses of this run (the difference of its
# counters), so each log shows whether the build was cold.
cache_counts() {
  command -v ccache >/dev/null 2>&1 || { echo "0 0"; return; }
  ccache --print-stats 2>/dev/null | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { printf "%d %d\n", h, m }'
}
read -r cache_h0 cache_m0 < <(cache_counts)
cache_report() {
  local h m
  read -r h m < <(cache_counts)
  h=$(( h - cache_h0 )); m=$(( m - cache_m0 ))
  if (( h + m > 0 )); then
    echo "  compiler cache: $h hits, $m misses ($(( 100 * h / (h + m) ))% hit rate)"
  else
    echo "  compiler cache: no compilation through it"
  fi
}

# cpu_mark: sets cpu to the user + system CPU seconds of the finished child
# processes so far (times must run in this shell, not in a pipe or $(...)).
cpu=0
cpu_mark() {
  times >"$logdir/.times"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                       printf "%d\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$logdir/.times")
}

# stage NAME COMMAND...: runs one stage; stops the run when it fails. The
# runs on real rounds, started after the stage "programs", are waited for and
# reported first (the stage "network"): a failed build or test does not cut
# them short, and the run fails all the same.
stage() {
  local name="$1"
  shift
  current="$name"
  echo
  echo "==================== $name ===================="
  local t0 cpu0
  t0=$(date +%s)
  cpu_mark
  cpu0=$cpu
  if ! "$@"; then
    local dt=$(( $(date +%s) - t0 ))
    echo "==================== $name FAILED after ${dt} s"
    names+=("$name")
    results+=("FAILED after ${dt} s")
    failed+=("$name")
    current=""
    stage_note=""
    if [ "$name" != network ] && network_pending; then
      # Nothing more is reported of the clang build: it would only take the
      # processor time of the runs still going.
      sanitizer_build_stop
      echo "(the runs on real rounds go on: the stage network waits for them and reports them before the run ends)"
      stage network network
    fi
    exit 1
  fi
  local dt=$(( $(date +%s) - t0 ))
  cpu_mark
  local dcpu=$(( cpu - cpu0 ))
  # A stage that ran beside others says its own wall time in stage_note.
  local note=""
  if [ -n "$stage_note" ]; then note=" ($stage_note)"; fi
  echo "==================== $name done in ${dt} s (CPU ${dcpu} s)$note"
  names+=("$name")
  results+=("ok ${dt} s, CPU ${dcpu} s$note")
  current=""
  stage_note=""
}
stage_note=""

# Work that runs beside the stages (the web UI's checks beside the build, the
# runs on real rounds beside the other tests): "bg_start NAME COMMAND..."
# starts it with its output in build/logs/NAME.log; "bg_wait NAME" waits for
# it, shows its log and sets stage_note to its own wall time.
#
# A work's last step writes its end record, build/logs/NAME.end: its end time
# and its exit status. Once that is written, its pid is no longer its own:
# the shell reaps it at once, and on a busy machine pids come round again
# within minutes, so a later child of this shell can be given the same pid,
# and a wait for it, or a kill, would reach that child instead (the UI's
# checks, ended minutes before, were waited for until the runs on real
# rounds, given their pid, ended some 40 minutes later). So the pid is
# waited for or stopped only while the record is not there.
declare -A bg_pids=() bg_t0=()
bg_start() {
  local name="$1"
  shift
  bg_t0[$name]=$(date +%s)
  rm -f "$logdir/$name.end"
  setsid bash -c '"${@:2}"; rc=$?; echo "$(date +%s) $rc" >"$1"; exit $rc' _ "$logdir/$name.end" "$@" >"$logdir/$name.log" 2>&1 &
  bg_pids[$name]=$!
}
# Whether the work NAME has written its end record.
bg_ended() { [ -s "$logdir/$1.end" ]; }
# bg_read_end NAME RC: sets bg_end and bg_status from the work's end record;
# without one (the work was stopped from outside, or its disk is full) says
# so, and the status is RC, or 1 where RC is 0.
bg_read_end() {
  bg_end="" bg_status=""
  if read -r bg_end bg_status <"$logdir/$1.end" 2>/dev/null && [ -n "$bg_status" ]; then return 0; fi
  echo "($1 ended without writing its end record: stopped from outside, or its disk is full)"
  bg_end=$(date +%s)
  bg_status=$(( $2 != 0 ? $2 : 1 ))
}
# Stops the work NAME (its whole process group) when it has not ended.
bg_stop() {
  local name="$1" pid="$2"
  [ -n "$pid" ] || return 0
  if ! bg_ended "$name" && kill -0 "$pid" 2>/dev/null; then
    kill -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  return 0
}
bg_wait() {
  local name="$1" rc=0
  if ! bg_ended "$name"; then wait "${bg_pids[$name]}" || rc=$?; fi
  unset "bg_pids[$name]"
  cat "$logdir/$name.log"
  bg_read_end "$name" "$rc"
  stage_note="ran beside the others: $(( bg_end - bg_t0[$name] )) s from its start to its end"
  return "$bg_status"
}
background_stop() {
  local name
  for name in "${!bg_pids[@]}"; do bg_stop "$name" "${bg_pids[$name]}"; done
}

extra_pkgs=""
if [ "${QC_SANITIZER:-0}" = 1 ]; then extra_pkgs="clang libclang-rt-14-dev"; fi
packages() { QC_APT_LOG="$logdir/apt.log" QC_EXTRA_PKGS="$extra_pkgs ${QC_EXTRA_PKGS:-}" bash scripts/deps.sh; }

# The web UI's checks (scripts/ui-test.sh) run beside the configure and build
# stages, which meanwhile leave the desktop program out: its production build
# (orx-velt/ui/dist) is what the program embeds. The build runs at nice 10 so
# that the UI's browser checks keep their processor time on a small machine.
# Once the UI is done, the stage "desktop" configures again with its build and
# makes the program.
have_ui=0
if [ -f orx-velt/ui/package.json ] && [ -x scripts/ui-test.sh ]; then have_ui=1; fi
ui_start() {
  if [ "$have_ui" = 1 ]; then
    echo "ui: the web UI's checks run beside the build; log: $logdir/ui.log"
    bg_start ui bash scripts/ui-test.sh
  fi
}
ui() {
  if [ "$have_ui" = 1 ]; then
    bg_wait ui
  else
    echo "no web UI in this tree"
  fi
}

werror=OFF
if [ "${QC_WERROR:-0}" = 1 ]; then werror=ON; fi
configure_with() {
  cmake --preset "$preset" -DQC_WERROR="$werror" -DQC_TEST_JOBS="$jobs" -DVELT_UI_DIST="$1"
}
# While the UI is being built, the desktop program's UI folder is one that
# does not exist, so nothing reads orx-velt/ui/dist while it is rewritten.
configure() { configure_with "$PWD/build/$preset/ui-pending"; }

# watched_build COMMAND...: a build (cmake --build) watched for a step that
# hangs. ninja adds a line to build/<preset>/.ninja_log as each step ends, so
# when the log has not grown for QC_BUILD_STALL seconds (default 900; the
# longest step, a large package's combined unit, takes a few minutes on a slow
# two-core machine) a step is stuck: the steps still running are named with
# their processes (state, what they wait in, CPU time, command), stopped, and
# the build runs once more, without the compiler cache (shared by every build
# on the machine, it is what a step waits on that the step does not own). A
# step that hangs again fails the stage. Without this, a hung step held the
# stage until CI's own limit stopped the run, naming nothing.
build_stall="${QC_BUILD_STALL:-900}"
watched_pid="" watcher_pid=""
# The steps that hung and were stopped, each "STAGE: STEP (what came of it)",
# named in the summary (as the unsteady tests are): a step that passed when
# built again without the cache hangs now and then, and a run that passed
# would otherwise show it nowhere but in the stage's output.
hung_steps=()
hung_report() {
  [ ${#hung_steps[@]} -gt 0 ] || return 0
  echo "  build steps that hung and were stopped (their processes are listed in the stage's output):"
  printf '    %s\n' "${hung_steps[@]}"
}
# Stops the watcher, and the build where it goes on (the run was stopped).
watched_stop() {
  [ -z "$watcher_pid" ] || { kill "$watcher_pid" 2>/dev/null; wait "$watcher_pid" 2>/dev/null; }
  if [ -n "$watched_pid" ] && kill -0 "$watched_pid" 2>/dev/null; then
    kill $(pgrep -P "$watched_pid") "$watched_pid" 2>/dev/null
    wait "$watched_pid" 2>/dev/null
  fi
  watched_pid="" watcher_pid=""
}
watched_build() {
  local try rc first=() step
  for try in 1 2; do
    rm -f "$logdir/build-stalled"
    if [ "$try" = 1 ]; then "$@" & else CCACHE_DISABLE=1 "$@" & fi
    watched_pid=$!
    build_watch "$watched_pid" &
    watcher_pid=$!
    rc=0
    wait "$watched_pid" || rc=$?
    watched_stop
    if [ ! -e "$logdir/build-stalled" ]; then
      if [ "$try" = 2 ]; then
        local outcome="passed when built again without the compiler cache"
        [ "$rc" = 0 ] || outcome="the build again without the compiler cache failed"
        for step in "${first[@]}"; do hung_steps+=("${current:-build}: $step (hung; $outcome)"); done
      fi
      return "$rc"
    fi
    if [ "$try" = 1 ]; then
      mapfile -t first <"$logdir/build-stalled"
      [ ${#first[@]} -gt 0 ] || first=("the build itself, no step running")
      echo "build: the build runs once more, without the compiler cache, after the step that hung was stopped"
    fi
  done
  local again=()
  mapfile -t again <"$logdir/build-stalled"
  for step in "${first[@]}"; do
    case " ${again[*]} " in
      *" $step "*) hung_steps+=("${current:-build}: $step (hung; hung again without the compiler cache)") ;;
      *) hung_steps+=("${current:-build}: $step (hung)") ;;
    esac
  done
  for step in "${again[@]}"; do
    case " ${first[*]} " in
      *" $step "*) ;;
      *) hung_steps+=("${current:-build}: $step (hung in the build again without the compiler cache)") ;;
    esac
  done
  echo "build: a step hung again; the stage fails"
  return 1
}
# step_name PID: a running build step's name: the file it makes (the word
# after -o in its command, as ninja names a step by its output), else its
# command line.
step_name() {
  local args
  args=$(ps -o args= -p "$1" 2>/dev/null) || return 0
  [ -n "$args" ] || return 0
  if [[ " $args " =~ \ -o\ +([^ ]+) ]]; then echo "${BASH_REMATCH[1]}"; else echo "${args:0:200}"; fi
}
# build_watch PID: run beside the build PID; stops its stuck steps (above).
build_watch() {
  local pid="$1" log="build/$preset/.ninja_log" size last=-1 since poll=10 sleeper=""
  (( build_stall < 20 )) && poll=1
  # Stopped when the build ends: its sleep goes with it.
  trap 'kill $sleeper 2>/dev/null; exit 0' TERM
  since=$(date +%s)
  while :; do
    sleep "$poll" &
    sleeper=$!
    wait "$sleeper"
    size=$(stat -c %s "$log" 2>/dev/null || echo 0)
    if [ "$size" != "$last" ]; then
      last=$size since=$(date +%s)
      continue
    fi
    (( $(date +%s) - since >= build_stall )) || continue
    # cmake --build runs ninja (or the build is ninja itself), whose
    # children are the steps, each the leader of a process group of its own.
    local ninja steps step
    ninja=$pid
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ninja ] || ninja=$(pgrep -P "$pid" | sed -n 1p)
    steps=$(if [ -n "$ninja" ]; then pgrep -P "$ninja"; fi)
    echo
    echo "build: no step has ended for $build_stall s; the steps still running:"
    ps -eo pgid=,pid=,stat=,wchan:24=,etime=,time=,args= \
      | awk -v g=" ${steps//$'\n'/ } " 'index(g, " " $1 " ") { print "    " substr($0, 1, 400) }'
    # The stalled record names the steps, one a line, for the summary.
    for step in $steps; do step_name "$step"; done >"$logdir/build-stalled"
    if [ -z "$steps" ]; then
      echo "build: no step is running; the build itself is stopped"
      kill "$pid" 2>/dev/null
      return 0
    fi
    for step in $steps; do kill -TERM -- "-$step" 2>/dev/null || kill -TERM "$step" 2>/dev/null; done
    sleep 5
    for step in $steps; do kill -KILL -- "-$step" 2>/dev/null || kill -KILL "$step" 2>/dev/null; done
    return 0
  done
}
build() { watched_build nice -n 10 cmake --build --preset "$preset" -j "$jobs"; }
desktop() {
  configure_with "$PWD/orx-velt/ui/dist" >"$logdir/configure-desktop.log" 2>&1 \
    || { cat "$logdir/configure-desktop.log"; return 1; }
  watched_build cmake --build --preset "$preset" -j "$jobs"
}
# The tests share $jobs processors of three slots each
# (build/<preset>/ctest-resources.json, cmake/QcPackage.cmake): a test that
# mostly waits takes one slot, and the runs on real rounds none, so ctest may
# run up to three tests a processor and 8 more beside them.
# A test that fails is run once more (a loaded machine can starve the tests
# that run many nodes on real time); one that then passes counts as passed and
# is named at the end as unsteady, with its first failure kept in the log.
# The runs of several node programs on real rounds (<package>/networkN) are a
# ctest run of their own, started once their programs are built (stage
# "programs") and taking no slot: they mostly wait, so the rest of the build,
# the other tests and the sanitizer stage run beside them, and the stage
# "network" at the end waits for them. The desktop program's runs
# (orx-velt/.../networkN) need the program, which the stage "desktop" makes:
# they are a run of their own, started with the stage "tests", beside it.
network_tests='/network[0-9]+$'
desktop_network_tests='^orx-velt/.*/network[0-9]+$'
ctest_run() {
  local log="$1"
  shift
  ctest --preset "$preset" -j "$(( jobs * 3 + 8 ))" --resource-spec-file "$PWD/build/$preset/ctest-resources.json" \
    --repeat until-pass:2 "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local unsteady
  unsteady=$(awk '/Test +#[0-9]+: / {
      name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      if ($0 ~ /\*\*\*/) failed[name] = 1
      else if ($0 ~ / Passed / && failed[name]) print name
    }' "$log" | sort -u)
  if [ -n "$unsteady" ]; then
    echo
    echo "passed only when run again (unsteady; the first failure is in $log):"
    printf '  %s\n' $unsteady
  fi
  return "$rc"
}
network_start() {
  [ -z "${bg_pids[network-run]:-}" ] || return 0
  bg_start network-run bash -c "$(declare -f ctest_run); preset=$preset jobs=$jobs ctest_run \"\$1\" -R '$network_tests' -E '$desktop_network_tests'" \
    _ "$logdir/ctest-$preset-network.log"
  echo "the runs on real rounds go on beside the rest; log: $logdir/ctest-$preset-network.log"
}
desktop_network_start() {
  [ -z "${bg_pids[desktop-network-run]:-}" ] || return 0
  grep -q '^Total Tests: [1-9]' < <(ctest --preset "$preset" -N -R "$desktop_network_tests" 2>/dev/null) || return 0
  bg_start desktop-network-run bash -c "$(declare -f ctest_run); preset=$preset jobs=$jobs ctest_run \"\$1\" -R '$desktop_network_tests'" \
    _ "$logdir/ctest-$preset-desktop-network.log"
  echo "the desktop program's runs on real rounds go on beside the rest; log: $logdir/ctest-$preset-desktop-network.log"
}
# The runs on real rounds are the longest entries and mostly wait: their
# programs are built first (target qc_network_programs, some 45 % of the
# build), and the runs start while the rest of the tree is being built.
programs() {
  if ninja -C "build/$preset" -t query qc_network_programs >/dev/null 2>&1; then
    watched_build nice -n 10 cmake --build --preset "$preset" -j "$jobs" --target qc_network_programs || return 1
    network_start
  else
    echo "no runs on real rounds in this tree"
  fi
}
tests() {
  network_start
  desktop_network_start
  ctest_run "$logdir/ctest-$preset.log" -E "$network_tests"
}
# Whether runs on real rounds were started and not yet waited for.
network_pending() { [ -n "${bg_pids[network-run]:-}" ] || [ -n "${bg_pids[desktop-network-run]:-}" ]; }
network() {
  local rc=0 note=""
  if [ -n "${bg_pids[desktop-network-run]:-}" ]; then
    bg_wait desktop-network-run || rc=$?
    note="desktop: $stage_note; "
  fi
  if [ -n "${bg_pids[network-run]:-}" ]; then bg_wait network-run || rc=$?; fi
  stage_note="$note$stage_note"
  return "$rc"
}

# The sanitizer stage's clang ASan + UBSan build (preset fuzz) starts beside
# the tests, at the lowest priority: the tests mostly wait, so it takes the
# processor time they leave and gives way whenever one of them computes. One
# build serves both the fuzz targets, which scripts/fuzz.sh then runs, and,
# with QC_SANITIZER_TESTS=1, the node library's tests (linked without
# libFuzzer). Warnings are checked by the g++ build; clang's own set is not an
# error here.
sanitizer_pid=""
fuzz_budget="${QC_FUZZ_BUDGET:-300}"
# fuzz_kept: the seconds the run's budget keeps for the fuzzing after the
# clang build: the fuzz budget, or more where it is less than the least time
# of every target (2 s, and some 2 s of its start, seeds and report, $jobs at
# a time; the targets counted in the fuzz preset's list).
fuzz_kept() {
  local count least
  count=$(grep -c . build/fuzz/fuzz-targets.txt 2>/dev/null)
  least=$(( ${count:-0} * 4 / jobs ))
  echo $(( least > fuzz_budget ? least : fuzz_budget ))
}
# sanitizer_opt: sets opt_flag to the clang build's optimisation flag (empty:
# the preset's -O1) and opt_reason to why, when it is not the preset's.
# Built cold at -O1 it takes some 0.7 of the default build's processor time
# (1,535 against 2,218 CPU-s), and beside the tests it gets about half of the
# processors: so where the run is to end within a budget, it ends before what
# the budget keeps for the fuzzing (fuzz_kept) only if the time spent so far
# (mostly the default build), times 2.4, fits in what comes before. Where it
# does not, the build is made at -O0: 964 CPU-s, so every target is built and
# fuzzed, though each runs some a fifth of the inputs a second it runs at -O1
# (the median of the 198 targets). The node library's tests
# (QC_SANITIZER_TESTS=1) keep -O1.
opt_flag="" opt_reason=""
sanitizer_opt() {
  opt_flag="" opt_reason=""
  if [ -n "${QC_SANITIZER_OPT+x}" ]; then
    opt_flag="$QC_SANITIZER_OPT" opt_reason="QC_SANITIZER_OPT"
    return
  fi
  [ -n "${QC_RUN_BUDGET:-}" ] && [ "${QC_SANITIZER_TESTS:-0}" != 1 ] || return 0
  local kept spent=$(( $(date +%s) - t_all ))
  kept=$(fuzz_kept)
  local room=$(( QC_RUN_BUDGET - kept ))
  if (( spent * 24 > room * 10 )); then
    opt_flag="-O0"
    opt_reason="$spent s of the run spent, at -O1 it would not end within the $room s before the $kept kept for the fuzzing"
  fi
}
sanitizer_build_start() {
  [ "${QC_SANITIZER:-0}" = 1 ] || return 0
  # Configured first as the preset stands, which lists the targets the
  # optimisation is weighed for, then again where it is another.
  local configure=(cmake --preset fuzz -DQC_WERROR=OFF -DQC_TEST_JOBS="$jobs")
  local ok=0
  if "${configure[@]}" -DQC_FUZZ_OPT= >"$logdir/fuzz-configure.log" 2>&1; then
    sanitizer_opt
    ok=1
    if [ -n "$opt_flag" ]; then
      "${configure[@]}" -DQC_FUZZ_OPT="$opt_flag" >>"$logdir/fuzz-configure.log" 2>&1 || ok=0
    fi
  fi
  if [ "$ok" = 0 ]; then
    echo "sanitizer: configuring the fuzz preset failed (the stage reports it after the tests)"
    return 0
  fi
  local targets="qc_fuzzers"
  if [ "${QC_SANITIZER_TESTS:-0}" = 1 ]; then targets="qc_tests qc_fuzzers"; fi
  echo "sanitizer: building $targets (clang, ASan + UBSan, ${opt_flag:--O1}${opt_reason:+: $opt_reason})" \
       "beside the tests, at nice 19; log: $logdir/fuzz-build.log"
  rm -f "$logdir/fuzz-build.end"
  setsid bash -c 'nice -n 19 cmake --build build/fuzz -j "$1" --target $2 >"$3/fuzz-build.log" 2>&1; rc=$?
                  times >"$3/fuzz-build.times"; echo "$(date +%s) $rc" >"$3/fuzz-build.end"; exit $rc' \
    _ "$jobs" "$targets" "$logdir" &
  sanitizer_pid=$!
}
# Whether the clang build goes on (its end record, as bg_ended reads it, is
# not written and its process is there).
sanitizer_building() { [ -n "$sanitizer_pid" ] && ! bg_ended fuzz-build && kill -0 "$sanitizer_pid" 2>/dev/null; }
sanitizer_build_stop() {
  bg_stop fuzz-build "$sanitizer_pid"
  sanitizer_pid=""
}

# The fuzz run shares QC_FUZZ_BUDGET seconds of wall time (default 300)
# among all targets, QC_JOBS at a time, each at least 2 and at most
# QC_FUZZ_SECONDS (default 10) seconds: every target's seed corpus runs once
# under the sanitizers before it fuzzes on.
sanitizer() {
  [ -s "$logdir/fuzz-configure.log" ] || { echo "the fuzz preset was not configured"; return 1; }
  if [ -z "$sanitizer_pid" ]; then cat "$logdir/fuzz-configure.log"; return 1; fi
  local rc=0 budget="$fuzz_budget" stopped=0 count
  count=$(grep -c . build/fuzz/fuzz-targets.txt)
  if [ -n "${QC_RUN_BUDGET:-}" ]; then
    # Waits for the build only while what is kept for the fuzzing still fits
    # in the run's budget.
    local deadline=$(( t_all + QC_RUN_BUDGET - $(fuzz_kept) ))
    while sanitizer_building && [ "$(date +%s)" -lt "$deadline" ]; do sleep 5; done
    if sanitizer_building; then
      sanitizer_build_stop
      stopped=1
    fi
  fi
  if [ "$stopped" = 0 ]; then
    if sanitizer_building; then wait "$sanitizer_pid" || rc=$?; fi
    sanitizer_pid=""
    bg_read_end fuzz-build "$rc"
    rc=$bg_status
    local t
    t=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                       printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$logdir/fuzz-build.times" 2>/dev/null)
    echo "sanitizer: the clang build beside the tests took CPU ${t:-?} s"
    if [ "$rc" -ne 0 ]; then
      tail -n 40 "$logdir/fuzz-build.log"
      return 1
    fi
  fi
  if [ "${QC_SANITIZER_TESTS:-0}" = 1 ]; then
    # A stack of 64 MiB: AddressSanitizer's frames are larger, and an EVM
    # call chain 1,024 deep, some 3 MiB of stack in the default build,
    # passes 8 MiB under it.
    (ulimit -s 65536 2>/dev/null || echo "sanitizer: the stack stays at $(ulimit -s) KiB"
     ctest --test-dir build/fuzz -E '^orx-velt/' -j "$(( jobs * 3 + 8 ))" \
      --resource-spec-file "$PWD/build/fuzz/ctest-resources.json" --output-on-failure) || return 1
  fi
  local built per cap="${QC_FUZZ_SECONDS:-10}"
  built=$(cut -f1 build/fuzz/fuzz-targets.txt | while read -r b; do [ -x "$b" ] && echo x; done | grep -c .)
  if [ "$stopped" = 1 ]; then
    echo "sanitizer: the run's budget of $QC_RUN_BUDGET s left time to build $built of $count fuzz targets;" \
         "the others ran their seeds in the default build only"
    (( built > 0 )) || return 0
  fi
  if [ -n "${QC_RUN_BUDGET:-}" ]; then
    # The fuzzing takes what is left of the run's budget, at most its own.
    local left=$(( t_all + QC_RUN_BUDGET - $(date +%s) ))
    if (( left < budget )); then
      if (( left * jobs < 2 * built )); then
        echo "sanitizer: the run's budget of $QC_RUN_BUDGET s is spent; the $built fuzz targets built" \
             "ran their seeds in the default build only"
        return 0
      fi
      echo "sanitizer: $left s of the run's budget left for fuzzing (of $budget)"
      budget=$left
    fi
  fi
  per=$(( budget * jobs / (built > 0 ? built : 1) ))
  (( per > cap )) && per=$cap
  (( per < 2 )) && per=2
  echo "sanitizer: $built fuzz targets, $per s each, $jobs at a time"
  # Each target also starts, replays its seeds and reports beyond its time:
  # the fuzzing ends by the run's budget all the same (scripts/fuzz.sh shortens
  # or leaves out the targets that would run past it), with a little kept for
  # the stages after it.
  if [ -n "${QC_RUN_BUDGET:-}" ]; then export QC_FUZZ_DEADLINE=$(( t_all + QC_RUN_BUDGET - 15 )); fi
  # At nice 10: the node programs of the runs on real rounds, still going on
  # beside it, keep their deadlines.
  QC_FUZZ_PREBUILT=1 QC_FUZZ_PARALLEL="$jobs" nice -n 10 bash scripts/fuzz.sh "$per"
}

stage packages packages
ui_start
stage configure configure
stage programs programs
stage build build
stage ui ui
stage desktop desktop
sanitizer_build_start
stage tests tests
if [ "${QC_SANITIZER:-0}" = 1 ]; then
  stage sanitizer sanitizer
fi
stage network network
