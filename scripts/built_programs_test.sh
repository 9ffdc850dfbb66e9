#!/usr/bin/env bash
# scripts/built_programs.sh on a small Ninja build of its own, which checks
# its file globs at every run as CMake's does: a target built and up to date
# is named with its file; one whose input changed since it was built, and one
# never built, are not.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/out"
for t in fresh stale never; do echo "$t" >"$work/src/$t"; done
{
  printf 'rule copy\n  command = cp $in $out\n'
  # As CMake's: the globs' check runs every time and leaves its file as it
  # is when nothing changed, and only then would the configure run again.
  printf 'rule verify\n  command = true\n  description = Re-checking globbed directories...\n  restat = 1\n'
  printf 'rule rerun\n  command = touch $out\n  description = Re-running CMake...\n  generator = 1\n'
  printf 'build force: phony\nbuild verify_globs: verify | force\nbuild build.ninja: rerun verify_globs\n'
  for t in fresh stale never; do printf 'build out/%s: copy src/%s\nbuild %s: phony out/%s\n' "$t" "$t" "$t" "$t"; done
} >"$work/build.ninja"
touch "$work/verify_globs"
ninja -C "$work" fresh stale >/dev/null || { echo "FAIL: the small build does not build"; exit 1; }
sleep 1.1   # a later modification time than the built file's on every file system
echo changed >"$work/src/stale"
got="$(bash "$here/built_programs.sh" "$work" fresh stale never)"
want="$(printf 'fresh\tout/fresh\nstale\t-\nnever\t-')"
[ "$got" = "$want" ] || { printf 'FAIL: got\n%s\nwant\n%s\n' "$got" "$want"; exit 1; }
echo PASS
