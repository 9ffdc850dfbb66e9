#!/usr/bin/env bash
# Checks that headers of the node library stand alone: each one, included
# first and alone in an empty unit, compiles (clang, syntax only). The unity
# builds and the generated fuzz-seed units put many sources into one scope, so
# a header that leans on an earlier include compiles there and breaks only
# where it is included first (a fuzz target of the clang build, a new user).
#
#   scripts/check_headers.sh                the headers changed since origin/main
#   scripts/check_headers.sh --since REV    the headers changed since REV
#   scripts/check_headers.sh --all          every header (some 25 CPU-minutes)
#   scripts/check_headers.sh FILE...        the given headers
#
# Left out: headers whose first lines say they are parts of another one ("(included by x.h)"),
# generated ones and those that need a definition of their target
# (QC_QCNODE_PROGRAM). Runs on every core; exits 1 when one fails.
set -uo pipefail
cd "$(dirname "$0")/.."

headers=()
case "${1:-}" in
  --all) mapfile -t headers < <(find qcnode -name '*.h' | sort) ;;
  --since|"")
    base="${2:-origin/main}"
    git rev-parse -q --verify "$base" >/dev/null || base=HEAD
    mapfile -t headers < <({ git diff --name-only --diff-filter=AMR "$base" -- 'qcnode/*.h'
                             git ls-files --others --exclude-standard -- 'qcnode/*.h'; } | sort -u) ;;
  *) headers=("$@") ;;
esac

check_one() {
  local h="$1" rel="${1#qcnode/}" out
  head -n 3 "$h" | grep -q "(included by [A-Za-z0-9_/]*\.h)" && return 0
  grep -q "QC_QCNODE_PROGRAM\|\.pb\.h\"" "$h" && return 0
  if ! out=$(printf '#include "%s"\n' "$rel" |
             clang++ -std=c++20 -fsyntax-only -Iqcnode -x c++ - 2>&1); then
    printf '%s does not stand alone:\n%s\n' "$h" "$(grep -m 3 'error' <<<"$out")"
    return 1
  fi
}
export -f check_one

(( ${#headers[@]} )) || { echo "no headers to check"; exit 0; }
if printf '%s\0' "${headers[@]}" | xargs -0 -P "$(nproc)" -n 1 bash -c 'check_one "$0"'; then
  echo "${#headers[@]} headers stand alone"
else
  exit 1
fi
