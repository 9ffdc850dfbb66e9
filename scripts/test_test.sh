#!/usr/bin/env bash
# scripts/test.sh in a tree of its own, with stand-ins of cmake, ninja, ctest
# and scripts/deps.sh: the runs on real rounds (a stand-in ctest run that
# takes a few seconds) are started after the stage "programs", and whatever
# stage fails after that, the run waits for them and reports them in the
# stage "network" before it ends, and fails all the same; and a work beside
# the stages that ended long before its stage is waited for by its own end
# record even when its pid has since been given to another of the run's
# processes; a build step that hangs is stopped and the build made again,
# and the summary names it; the sanitizer stage's clang build is configured at the optimisation its
# run's budget leaves room for; and only the run's own shell reports the summary and stops the works
# beside the stages, not a child of it stopped as soon as it was forked.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tree/scripts"
cp "$here/test.sh" "$work/tree/scripts/test.sh"
printf '#!/usr/bin/env bash\necho "deps: stand-in"\n' >"$work/tree/scripts/deps.sh"

# cmake: configures; a build fails when STUB_FAIL=build (the first build of
# everything, the stage "build"), and the programs' build when
# STUB_FAIL=programs.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
case " $* " in
  *" --build "*" --target qc_network_programs "*)
    if [ -n "${STUB_REUSE_PID:-}" ]; then
      # Once the UI's stand-in has ended and been reaped, the next pid given
      # out in this pid namespace is the one it had.
      for _ in $(seq 300); do [ -s build/logs/ui.end ] && break; sleep 0.1; done
      p=$(cat "$STUB_DIR/ui.pid")
      for _ in $(seq 300); do [ -e "/proc/$p" ] || break; sleep 0.1; done
      echo $(( p - 1 )) >/proc/sys/kernel/ns_last_pid
    fi
    [ "$STUB_FAIL" != programs ] ;;
  *" --build build/fuzz "*) ;;
  *" --build "*)
    if [ "$STUB_FAIL" = hang ] && { [ ! -e "$STUB_DIR/hung" ] || [ -n "${STUB_HANG_AGAIN:-}" ]; }; then
      # A step that hangs, as ninja runs steps: a child of its own, leading a
      # process group of its own, after a step that ended; a compile of
      # pkg/unit.cpp.o (its stand-in compiler waits in a child of its own).
      touch "$STUB_DIR/hung"
      echo "${CCACHE_DISABLE:-}" >>"$STUB_DIR/ccache-disable"
      mkdir -p build/default
      echo "# ninja log v5" >>build/default/.ninja_log
      bash -c 'setsid stand-in-cc -o pkg/unit.cpp.o -c unit.cpp & wait $!'
      exit
    fi
    [ ! -e "$STUB_DIR/hung" ] || echo "${CCACHE_DISABLE:-}" >>"$STUB_DIR/ccache-disable"
    sleep "${STUB_BUILD_SECONDS:-0}"
    if [ "$STUB_FAIL" = build ] && [ ! -e "$STUB_DIR/built" ]; then touch "$STUB_DIR/built"; exit 1; fi ;;
  *" --preset fuzz "*)
    [ "$STUB_FAIL" != fuzz-configure ] || exit 1
    echo "$*" >"$STUB_DIR/fuzz-configure"
    echo "stand-in: the fuzz preset configured"
    mkdir -p build/fuzz
    printf '/bin/true\t-\n' >build/fuzz/fuzz-targets.txt ;;
esac
EOF
# scripts/fuzz.sh: says what it was asked.
printf '#!/usr/bin/env bash\necho "stand-in: fuzzing $1 s each"\n' >"$work/tree/scripts/fuzz.sh"
# The compiler of the step that hangs: waits in a child (sleep 6171).
printf '#!/usr/bin/env bash\nsleep 6171\n' >"$work/bin/stand-in-cc"
# ninja: the build knows the target qc_network_programs.
printf '#!/usr/bin/env bash\nexit 0\n' >"$work/bin/ninja"
# ctest: no desktop runs on real rounds; the runs on real rounds take
# STUB_NETWORK_SECONDS and leave a mark when they end; the other tests fail
# when STUB_FAIL=tests.
cat >"$work/bin/ctest" <<'EOF'
#!/usr/bin/env bash
case " $* " in
  *" -N "*) echo "Total Tests: 0" ;;
  *" -R /network"*)
    sleep "$STUB_NETWORK_SECONDS"
    echo "stand-in: the runs on real rounds ended"
    touch "$STUB_DIR/network-ended"
    [ "$STUB_FAIL" != network ] ;;
  *) echo "stand-in: the tests"; [ "$STUB_FAIL" != tests ] ;;
esac
EOF
chmod 755 "$work/bin/"* "$work/tree/scripts/"*.sh

fails=0
# report NAME FAULTS OUTPUT: a case passes when FAULTS is empty; otherwise it
# fails, naming them, with the run's output.
report() {
  if [ -n "$2" ]; then
    echo "FAIL ($1): ${2#; }"
    sed 's/^/    /' "$3"
    fails=$((fails + 1))
  else
    echo "ok: $1"
  fi
}
# case: the stage that fails, the run's exit status (0 or 1), whether the
# runs on real rounds end (1: waited for) and lines the output must hold.
# A case runs in "${run_in[@]}" (empty: as it is), named by $case_name (by
# default the stage that fails), with STUB_REUSE_PID=$reuse_pid.
run_in=() case_name="" reuse_pid="" extra_env=()
check() {
  local fail="$1" want_rc="$2" want_ended="$3"
  shift 3
  local name="${case_name:-$fail fails}"
  rm -rf "${work:?}/stub" "$work/tree/build"
  mkdir -p "$work/stub"
  local out="$work/out-$fail.txt" rc=0
  timeout 120 "${run_in[@]}" env -u QC_SANITIZER -u QC_RUN_BUDGET PATH="$work/bin:$PATH" STUB_DIR="$work/stub" \
    STUB_FAIL="$fail" STUB_REUSE_PID="$reuse_pid" STUB_NETWORK_SECONDS=3 QC_JOBS=1 "${extra_env[@]}" \
    bash "$work/tree/scripts/test.sh" >"$out" 2>&1 || rc=$?
  local ended=0
  [ -e "$work/stub/network-ended" ] && ended=1
  local bad=""
  [ "$(( rc != 0 ))" = "$want_rc" ] || bad="exit status $rc"
  [ "$ended" = "$want_ended" ] || bad="$bad; runs on real rounds ended: $ended, wanted $want_ended"
  local line
  for line in "$@"; do grep -qE -- "$line" "$out" || bad="$bad; no line matching '$line'"; done
  local summaries
  summaries=$(grep -c '^==================== summary ' "$out")
  [ "$summaries" = 1 ] || bad="$bad; $summaries summaries"
  report "$name" "$bad" "$out"
}
check none 0 1 '^  network +ok ' 'stand-in: the runs on real rounds ended'
check build 1 1 '^  build +FAILED after ' '^  network +ok ' '^  failed stage: build$' \
  'stand-in: the runs on real rounds ended'
check tests 1 1 '^  tests +FAILED after ' '^  network +ok ' '^  failed stage: tests$'
check network 1 1 '^  network +FAILED after ' '^  failed stage: network$'
# Failing before the runs on real rounds start: nothing to wait for.
check programs 1 0 '^  programs +FAILED after ' '^  failed stage: programs$'

# A build step that hangs (no step ends for QC_BUILD_STALL seconds) is named,
# stopped, and the build runs once more, without the compiler cache; one that
# hangs again fails the stage. Either way no process of the step is left, and
# the summary names the step by the file it makes, and what came of it (a run
# that passed shows a step that hangs now and then there too).
extra_env=(QC_BUILD_STALL=2) case_name="a build step that hangs"
check hang 0 1 '^build: no step has ended for 2 s; the steps still running:$' ' sleep 6171$' \
  '^build: the build runs once more, without the compiler cache, after the step that hung was stopped$' \
  '^  build +ok ' '^  build steps that hung and were stopped ' \
  '^    build: pkg/unit\.cpp\.o \(hung; passed when built again without the compiler cache\)$'
# The stage's two builds: CCACHE_DISABLE unset, then 1 (the desktop's build
# after them is a first one again).
tries=$(head -n 2 "$work/stub/ccache-disable" 2>/dev/null | tr '\n' ' ')
if [ "$tries" != " 1 " ]; then
  echo "FAIL (a build step that hangs): CCACHE_DISABLE of the stage's two builds: '$tries', wanted ' 1 '"
  fails=$((fails + 1))
fi
extra_env=(QC_BUILD_STALL=2 STUB_HANG_AGAIN=1) case_name="a build step that hangs again"
check hang 1 1 '^build: the build runs once more' '^build: a step hung again; the stage fails$' \
  '^  build +FAILED after ' '^  failed stage: build$' \
  '^    build: pkg/unit\.cpp\.o \(hung; hung again without the compiler cache\)$'
if pgrep -f 'sleep 6171' >/dev/null; then
  echo "FAIL: a hung step's process is left after its build was stopped"
  pkill -f 'sleep 6171'
  fails=$((fails + 1))
fi
extra_env=() case_name=""

# A work beside the stages that ended long before it is waited for: on a busy
# machine its pid comes round again and may be given to a later child of the
# run (here the next fork after the programs' build, in a pid namespace of the
# test's own). The stage waits for the work, not for that child: the UI's
# stage passes, with the UI's own status, and the run goes on.
pidns=(unshare --pid --fork --mount-proc)
[ "$(id -u)" = 0 ] || pidns=(unshare --user --map-root-user --pid --fork --mount-proc)
if ! "${pidns[@]}" sh -c 'echo 500 >/proc/sys/kernel/ns_last_pid' 2>/dev/null; then
  echo "FAIL: no pid namespace of the test's own (${pidns[*]}), where the case of a pid given out again runs"
  fails=$((fails + 1))
else
  mkdir -p "$work/tree/orx-velt/ui"
  echo '{}' >"$work/tree/orx-velt/ui/package.json"
  printf '#!/usr/bin/env bash\necho "$PPID" >"$STUB_DIR/ui.pid"\necho "stand-in: the UI'"'"'s checks"\n' \
    >"$work/tree/scripts/ui-test.sh"
  chmod 755 "$work/tree/scripts/ui-test.sh"
  run_in=("${pidns[@]}") case_name="a pid given out again" reuse_pid=1
  check none 0 1 '^  ui +ok ' '^  network +ok ' "stand-in: the UI's checks"
  run_in=() case_name="" reuse_pid=""
  rm -rf "$work/tree/orx-velt" "$work/tree/scripts/ui-test.sh"
fi

# The clang build of the sanitizer stage is made at -O0 where the time the run
# spent before it (here the stand-in builds, STUB_BUILD_SECONDS each), times
# 2.4, does not fit in its budget before the fuzzing's share; otherwise, and
# with no budget or with the node library's tests, at the preset's -O1 (an
# empty QC_FUZZ_OPT); QC_SANITIZER_OPT wins over both. Each case: its name, the
# QC_FUZZ_OPT the fuzz preset is configured with, a line the output holds, and
# the run's environment.
opt_check() {
  local name="$1" want="$2" line="$3"
  shift 3
  rm -rf "${work:?}/stub" "$work/tree/build"
  mkdir -p "$work/stub"
  local out="$work/out-opt.txt" rc=0 bad=""
  timeout 120 env -u QC_SANITIZER -u QC_RUN_BUDGET -u QC_SANITIZER_OPT -u QC_SANITIZER_TESTS -u QC_FUZZ_BUDGET \
    PATH="$work/bin:$PATH" STUB_DIR="$work/stub" STUB_FAIL=none STUB_NETWORK_SECONDS=1 QC_JOBS=1 \
    QC_SANITIZER=1 "$@" bash "$work/tree/scripts/test.sh" >"$out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || bad="exit status $rc"
  grep -qE -- "-DQC_FUZZ_OPT=$want( |\$)" "$work/stub/fuzz-configure" 2>/dev/null \
    || bad="$bad; the fuzz preset configured as '$(cat "$work/stub/fuzz-configure" 2>/dev/null)', wanted -DQC_FUZZ_OPT=$want"
  grep -qE -- "$line" "$out" || bad="$bad; no line matching '$line'"
  report "the clang build's optimisation: $name" "$bad" "$out"
}
opt_check "a default build quick for the budget" "" 'ASan \+ UBSan, -O1\) beside the tests' \
  QC_RUN_BUDGET=60 QC_FUZZ_BUDGET=10
opt_check "a default build too slow for the budget" -O0 \
  'ASan \+ UBSan, -O0: [4-9][0-9]* s of the run spent, at -O1 it would not end within the 4 s before the 10 kept for the fuzzing\)' \
  QC_RUN_BUDGET=14 QC_FUZZ_BUDGET=10 STUB_BUILD_SECONDS=2
opt_check "no budget" "" 'ASan \+ UBSan, -O1\)' STUB_BUILD_SECONDS=2
opt_check "the node library's tests" "" 'building qc_tests qc_fuzzers \(clang, ASan \+ UBSan, -O1\)' \
  QC_RUN_BUDGET=14 QC_FUZZ_BUDGET=10 STUB_BUILD_SECONDS=2 QC_SANITIZER_TESTS=1
opt_check "QC_SANITIZER_OPT" -O2 'ASan \+ UBSan, -O2: QC_SANITIZER_OPT\)' \
  QC_RUN_BUDGET=14 QC_FUZZ_BUDGET=10 STUB_BUILD_SECONDS=2 QC_SANITIZER_OPT=-O2

# A child of the run's shell stopped just after it was forked runs the
# shell's exit handler (bash takes the signal before the child lets go of
# the traps): the run's summary, with the handler as test.sh has it, is
# reported and the works beside the stages stopped by the run's own shell
# only.
fn=$(sed -n '/^summary() {/,/^}/p' "$here/test.sh")
bash -c "$fn"'
watched_stop() { echo "works stopped by $BASHPID"; }
sanitizer_build_stop() { :; }; background_stop() { :; }; hung_report() { :; }
cache_report() { :; }; usable_programs() { :; }; failure_excerpt() { :; }
names=() results=() failed=() current=build preset=default t_all=$(date +%s)
trap summary EXIT
for _ in $(seq 20); do sleep 5 & kill $!; done
wait' >"$work/out-fork.txt" 2>&1
bad=""
n=$(grep -c '^works stopped by ' "$work/out-fork.txt")
[ "$n" = 1 ] || bad="the works were stopped $n times"
n=$(grep -c '^==================== summary ' "$work/out-fork.txt")
[ "$n" = 1 ] || bad="$bad; $n summaries"
report "children stopped as soon as they are forked" "$bad" "$work/out-fork.txt"

# A fuzz preset that cannot be configured is said so, and the sanitizer stage
# fails (the run goes on to the tests first).
rm -rf "${work:?}/stub" "$work/tree/build"
mkdir -p "$work/stub"
rc=0
timeout 120 env -u QC_SANITIZER_OPT -u QC_SANITIZER_TESTS PATH="$work/bin:$PATH" STUB_DIR="$work/stub" \
  STUB_FAIL=fuzz-configure STUB_NETWORK_SECONDS=1 QC_JOBS=1 QC_SANITIZER=1 QC_RUN_BUDGET=60 QC_FUZZ_BUDGET=10 \
  bash "$work/tree/scripts/test.sh" >"$work/out-conf.txt" 2>&1 || rc=$?
bad=""
[ "$rc" != 0 ] || bad="exit status 0"
for line in '^sanitizer: configuring the fuzz preset failed' '^  tests +ok ' '^  sanitizer +FAILED after '; do
  grep -qE -- "$line" "$work/out-conf.txt" || bad="$bad; no line matching '$line'"
done
report "a fuzz preset that cannot be configured" "$bad" "$work/out-conf.txt"

[ "$fails" = 0 ] || exit 1
echo PASS

