#!/usr/bin/env bash
# Which of the given targets of a Ninja build are built and up to date with
# their sources (ninja has nothing left to do for them): one line a target,
# its name, a tab and its file (below the build folder), or "-" when it is
# not built or not up to date.
# A dry run of CMake's own build.ninja plans its configure's file-glob check
# first and ends there (it cannot look into the folders), so the dry run reads
# the build's rules through a file that includes them: the configure is left
# out of the question, the rest is ninja's own judgement.
# Usage: scripts/built_programs.sh BUILD_DIR TARGET...
set -uo pipefail
dir="$1"
shift
rules="$(mktemp)"
trap 'rm -f "$rules"' EXIT
echo "include build.ninja" >"$rules"
for t in "$@"; do
  path=$(ninja -C "$dir" -t query "$t" 2>/dev/null | awk '!found && /^  input: phony/ { getline; print $1; found = 1 }')
  if [ -n "$path" ] && [ -e "$dir/$path" ] && grep -q '^ninja: no work to do' < <(ninja -C "$dir" -f "$rules" -n "$t" 2>/dev/null); then
    printf '%s\t%s\n' "$t" "$path"
  else
    printf '%s\t-\n' "$t"
  fi
done
