#!/usr/bin/env bash
# Checks that headers of the node library stand alone: each one, included
# first and alone in an empty unit, compiles (clang, syntax only); what many
# headers share is precompiled once (scripts/check_headers.py says how, and
# why that changes nothing a header's check sees).
#
#   scripts/check_headers.sh                the headers changed since origin/main
#   scripts/check_headers.sh --since REV    the headers changed since REV
#   scripts/check_headers.sh --all          every header (some 8 CPU-minutes)
#   scripts/check_headers.sh FILE...        the given headers
#   --jobs N, --none-expected (a list with no header passes), --root DIR
#   --cache         a header that passed with the same content of everything
#                   it reads is not compiled again (CI: ctest qc/headers runs
#                   --all --cache; the results are kept beside the compiler
#                   cache, in ~/.cache/qcnode-headers), --cache-dir DIR: in DIR
#   --all --record  checks every header and, when all pass, writes the commit
#                   (HEAD; a work tree with uncommitted changes to qcnode/ or
#                   to this check is refused) into scripts/headers-checked.rev,
#                   which the developer commits
#   --all --since-record   compiles a header only when something it may read
#                   changed, came or went since that commit (CI: qc/headers
#                   runs --all --cache --since-record); every header when the
#                   commit is not in the history or the compiler or check is
#                   another
#
# A list with no header fails (a wrong revision or path checks nothing) unless
# --none-expected says that none is expected; a revision that names no commit
# fails. Exits 1 when a header does not stand alone.
exec python3 "$(dirname "$0")/check_headers.py" "$@"
