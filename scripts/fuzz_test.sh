#!/usr/bin/env bash
# scripts/fuzz.sh in a tree of its own, on a stand-in of a combined fuzz
# program (one program, a link per target, as the clang build makes them):
# a target that crashes fails the run and is reported by its name, with its
# log and the input kept under its name; the others run and report; a link
# whose program is gone counts as not built; and with a deadline, every target
# gets its share of the time left.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/build/fuzz/pkg" "$work/tree/seeds/good" "$work/tree/seeds/bad"
cp "$here/fuzz.sh" "$work/tree/scripts/fuzz.sh"
echo x >"$work/tree/seeds/good/a"
echo x >"$work/tree/seeds/bad/a"

# The program: what libFuzzer writes, for the target named by the name it
# was started under.
prog="$work/tree/build/fuzz/pkg/qc_pkg_fuzzers"
cat >"$prog" <<'EOF'
#!/usr/bin/env bash
name="$(basename "$0")" prefix=""
for a in "$@"; do case "$a" in -artifact_prefix=*) prefix="${a#-artifact_prefix=}" ;; esac; done
echo "INFO: fuzz target $name (2 in this program)" >&2
case "$name" in
  qc_pkg_bad_fuzz)
    printf 'B' >"${prefix}crash-42"
    echo "==7==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000" >&2
    echo "SUMMARY: AddressSanitizer: SEGV bad_fuzz.cpp:11:69 in qc_fuzz_bad_fuzz" >&2
    echo "artifact_prefix='$prefix'; Test unit written to ${prefix}crash-42" >&2
    exit 1 ;;
  qc_pkg_share*_fuzz)
    # Fuzzes for the time it is given.
    for a in "$@"; do case "$a" in -max_total_time=*) sleep "${a#-max_total_time=}" ;; esac; done
    echo "stat::number_of_executed_units: 1" >&2 ;;
  qc_pkg_good_fuzz)
    echo "#100	DONE   cov: 12 ft: 34 corp: 1/1b" >&2
    echo "stat::number_of_executed_units: 100" >&2 ;;
  *) echo "\"$name\" names no fuzz target of this program" >&2; exit 2 ;;
esac
EOF
chmod 755 "$prog" "$work/tree/scripts/fuzz.sh"
for t in good bad share1 share2 share3 share4 share5 share6; do ln -s "$prog" "$work/tree/build/fuzz/pkg/qc_pkg_${t}_fuzz"; done
ln -s "$work/tree/build/fuzz/pkg/qc_gone_fuzzers" "$work/tree/build/fuzz/pkg/qc_gone_fuzz"
printf '%s\t%s\n' "$work/tree/build/fuzz/pkg/qc_pkg_good_fuzz" "$work/tree/seeds/good" \
  "$work/tree/build/fuzz/pkg/qc_pkg_bad_fuzz" "$work/tree/seeds/bad" \
  "$work/tree/build/fuzz/pkg/qc_gone_fuzz" "$work/tree/seeds/good" >"$work/tree/build/fuzz/fuzz-targets.txt"
for t in 1 2 3 4 5 6; do
  printf '%s\t%s\n' "$work/tree/build/fuzz/pkg/qc_pkg_share${t}_fuzz" "$work/tree/seeds/good" >>"$work/tree/build/fuzz/fuzz-targets.txt"
done

rc=0
out="$(cd "$work/tree" && QC_FUZZ_PREBUILT=1 QC_FUZZ_PARALLEL=2 bash scripts/fuzz.sh 1 _fuzz 2>&1)" || rc=$?
fails=0
want() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "FAIL: the report lacks: $1"
    fails=$((fails + 1))
  fi
}
[ "$rc" = 1 ] || { echo "FAIL: exit status $rc, wanted 1"; fails=$((fails + 1)); }
want "FAILED: qc_pkg_bad_fuzz (exit 1, see build/fuzz/qc_pkg_bad_fuzz.log)"
want "SUMMARY: AddressSanitizer: SEGV bad_fuzz.cpp:11:69 in qc_fuzz_bad_fuzz"
want "Test unit written to build/fuzz/artifacts/qc_pkg_bad_fuzz-crash-42"
want "== qc_pkg_good_fuzz (1s)"
want "execs: 100  cov: 12 ft: 34"
want "fuzz: 8 targets (1 not built, skipped)"
for f in build/fuzz/artifacts/qc_pkg_bad_fuzz-crash-42 build/fuzz/qc_pkg_bad_fuzz.log build/fuzz/qc_pkg_good_fuzz.log \
         build/fuzz/corpus/qc_pkg_good_fuzz; do
  [ -e "$work/tree/$f" ] || { echo "FAIL: $f is missing"; fails=$((fails + 1)); }
done
if grep -q "FAILED: qc_pkg_good_fuzz" <<<"$out"; then echo "FAIL: the good target is reported failed"; fails=$((fails + 1)); fi

# Six targets of 10 s each, two at a time, with 16 s left before the
# deadline: what is left is shared among the targets still to start, so every
# one of them runs (the first ones taking their whole time would leave the
# last ones none).
share="$(cd "$work/tree" && QC_FUZZ_PREBUILT=1 QC_FUZZ_PARALLEL=2 QC_FUZZ_DEADLINE=$(( $(date +%s) + 16 )) \
  bash scripts/fuzz.sh 10 share 2>&1)" || { echo "FAIL: the shared run failed"; fails=$((fails + 1)); }
if ! grep -qE '^fuzz: 6 targets, [0-9]+ s$' <<<"$share"; then
  echo "FAIL: not every target ran within the deadline:"
  echo "$share"
  fails=$((fails + 1))
fi
if [ "$fails" -gt 0 ]; then
  echo "--- the run's output:"
  echo "$out"
  exit 1
fi
echo "fuzz.sh: a crashing target of a combined program reported by its name with its input; a gone program skipped;" \
     "every target run within a deadline"
