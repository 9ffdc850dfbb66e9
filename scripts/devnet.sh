#!/usr/bin/env bash
# One command from a fresh clone to a running node: installs the packages the
# node needs, configures the default preset, builds the two programs it runs
# and starts a developer network's genesis node, printing its RPC address once
# it answers.
usage() {
  cat <<'EOF'
Usage: scripts/devnet.sh [--in DIR] [--log-max SIZE] [qcnode flags...]

Starts a developer network on this machine: one genesis node of shard 0,
run as `qcnode -devnet` in ./qcnode-devnet (below the current folder, or
below DIR with --in DIR), with its JSON-RPC server on 127.0.0.1:9595.
Steps, one line each:
  1. packages: installs what the node needs (scripts/deps.sh --node) when
     run as root; otherwise names the missing ones and the apt line
  2. configure: the default preset into build/default (once)
  3. build: qcnode and qcnode-sign only (log: build/logs/devnet-build.log)
  4. start: the node, its output in qcnode-devnet/qcnode.log; prints
     "RPC: http://127.0.0.1:PORT/" once the RPC server answers
The log is rotated: once qcnode.log reaches SIZE (--log-max SIZE or
QC_DEVNET_LOG_MAX: bytes, or with K, M or G; default 100M) it becomes
qcnode.log.1 (the one before, qcnode.log.2, and so on; QC_DEVNET_LOG_KEEP
older files are kept, default 2) and the node's output goes on in a new
qcnode.log, no line lost; the log takes at most some (KEEP + 1) x SIZE.
Ctrl-C (or SIGTERM) stops the node. A second call reuses the build and the
folder: the same node and host account go on. A call while a node started
here runs in the folder starts nothing and says so (qcnode-devnet/devnet.lock
is held while that node runs).
A second node beside a running one needs a folder and an RPC port of its
own (a folder's stores take one node at a time; the peer port is chosen
free by the node), e.g.
  scripts/devnet.sh --in second -rpcport 9600
Flags after --in DIR are passed to qcnode and win over its developer
defaults.
Environment: QC_JOBS=N build jobs (default: all cores), QC_DEVNET_LOG_MAX,
QC_DEVNET_LOG_KEEP (above).
EOF
}
set -uo pipefail
for a in "$@"; do
  case "$a" in -h | -help | --help) usage; exit 0 ;; esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
here="$PWD"
indir=""
logmax="${QC_DEVNET_LOG_MAX:-100M}"
logkeep="${QC_DEVNET_LOG_KEEP:-2}"
while :; do
  case "${1:-}" in
    --in)
      [ -n "${2:-}" ] || { echo "devnet: --in needs a folder" >&2; exit 2; }
      indir="$2"
      shift 2 ;;
    --log-max)
      [ -n "${2:-}" ] || { echo "devnet: --log-max needs a size" >&2; exit 2; }
      logmax="$2"
      shift 2 ;;
    *) break ;;
  esac
done
# The log's size bound in bytes: a whole number, or one with K, M or G (no
# fraction: 1536K, not 1.5M); none that passes what bash counts.
not_a_size() { echo "devnet: the log size \"$logmax\" is not a size (bytes, or with K, M or G)" >&2; exit 2; }
digits="${logmax%[KMG]}"
case "$digits" in '' | *[!0-9]*) not_a_size ;; esac
[ "${#digits}" -le 15 ] || not_a_size
digits="$(( 10#$digits ))"
case "$logmax" in
  *K) unit=1024 ;;
  *M) unit=$(( 1024 * 1024 )) ;;
  *G) unit=$(( 1024 * 1024 * 1024 )) ;;
  *) unit=1 ;;
esac
logbytes=$(( digits * unit ))
[ "$logbytes" -gt 0 ] && [ $(( logbytes / unit )) -eq "$digits" ] || not_a_size
case "$logkeep" in
  '' | *[!0-9]*) echo "devnet: QC_DEVNET_LOG_KEEP \"$logkeep\" is not a number" >&2; exit 2 ;;
esac
say() { echo "devnet: $*"; }
# The build: build/default of this tree (QC_BUILD_DIR: one configured
# already, for the tests of another preset).
build="${QC_BUILD_DIR:-$root/build/default}"
jobs="${QC_JOBS:-$(nproc)}"
logdir="$root/build/logs"

# The RPC port the node takes: the flag -rpcport when given, else 9595.
port=9595
prev=""
for a in "$@"; do
  case "$a" in
    -rpcport=* | --rpcport=*) port="${a#*=}" ;;
  esac
  case "$prev" in -rpcport | --rpcport) port="$a" ;; esac
  prev="$a"
done
case "$port" in '' | *[!0-9]*) say "the RPC port \"$port\" is not a number"; exit 2 ;; esac
# A port is 1 to 65535 (leading zeros aside; no more digits than bash counts).
significant="${port#"${port%%[!0]*}"}"
if [ "${#significant}" -gt 5 ] || [ "$(( 10#0$significant ))" -lt 1 ] || [ "$(( 10#0$significant ))" -gt 65535 ]; then
  say "the RPC port \"$port\" is no port (1 to 65535)"
  exit 2
fi
# The folder of --in is made only once every argument above was taken: a
# refused one leaves nothing made.
if [ -n "$indir" ]; then
  mkdir -p "$indir" && here="$(cd "$indir" && pwd)" || { echo "devnet: cannot use the folder \"$indir\"" >&2; exit 2; }
fi

say "[1/4] packages the node needs"
bash "$root/scripts/deps.sh" --node | sed 's/^/  /'
[ "${PIPESTATUS[0]}" -eq 0 ] || exit 1

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
mkdir -p "$logdir"
if [ -f "$build/build.ninja" ]; then
  say "[2/4] configure: reusing $build"
elif [ -n "${QC_BUILD_DIR:-}" ]; then
  say "[2/4] configure: $build is not a configured build"
  exit 1
else
  say "[2/4] configure: preset default into $build (log: $logdir/devnet-configure.log)"
  if ! (cd "$root" && cmake --preset default) >"$logdir/devnet-configure.log" 2>&1; then
    tail -n 30 "$logdir/devnet-configure.log"
    say "the configure failed; its whole output is in $logdir/devnet-configure.log"
    exit 1
  fi
fi

say "[3/4] build: qcnode and qcnode-sign, $jobs jobs (the first build takes a while; log: $logdir/devnet-build.log)"
t0=$(date +%s)
if ! cmake --build "$build" -j "$jobs" --target qcnode qcnode-sign >"$logdir/devnet-build.log" 2>&1; then
  grep -m 20 -e 'error' -e 'FAILED' "$logdir/devnet-build.log"
  say "the build failed; its whole output is in $logdir/devnet-build.log"
  exit 1
fi
{ read -r _ qcnode; read -r _ sign; } < <(bash "$root/scripts/built_programs.sh" "$build" qcnode qcnode-sign)
[ "$qcnode" != - ] && [ "$sign" != - ] || { say "qcnode or qcnode-sign is not built in $build"; exit 1; }
qcnode="$build/$qcnode" sign="$build/$sign"
say "      built in $(( $(date +%s) - t0 )) s: $qcnode, $sign"

rpc="http://127.0.0.1:$port/"
answers() { [ "$(curl -s -m 2 "${rpc}hello" 2>/dev/null)" = "Welcome to Quarn" ]; }
if answers; then
  say "a node already answers at $rpc (one started before?): stop it (Ctrl-C where it runs), or start a second node in a folder and on a port of its own: scripts/devnet.sh --in DIR -rpcport PORT"
  exit 1
fi
folder="$here/qcnode-devnet"
command_text="qcnode $(printf '%q ' -devnet "$@")"
command_text="${command_text% }"
elsewhere="a second node needs a folder of its own: scripts/devnet.sh --in DIR -rpcport PORT"
mkdir -p "$folder" || { say "cannot make the folder $folder"; exit 1; }
# The folder's lock, held while its node runs (the node inherits it, so it
# holds even when this script is gone): a second start in the folder is
# refused before it starts anything or writes to the folder's log.
if command -v flock >/dev/null; then
  exec 9>>"$folder/devnet.lock" || { say "cannot open $folder/devnet.lock"; exit 1; }
  if ! flock -n 9; then
    say "another node runs in $folder: nothing started there, its log left to that node; $elsewhere (or stop that node: Ctrl-C where it runs)"
    exit 1
  fi
fi
if [ -f "$folder/test_db/config.json" ]; then
  say "[4/4] start: $command_text in $folder (reused: the same node goes on)"
else
  say "[4/4] start: $command_text in $folder (new)"
fi
log="$folder/qcnode.log"
echo "=== devnet.sh: $command_text at $(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$log"
# The node's output reaches the log through a pipe whose reader appends it
# line by line and rotates the file between lines (the node waits while it
# does: no line is lost). The reader ignores SIGINT and SIGTERM and ends when
# the node and every process that holds its output have ended, after it
# wrote their last lines.
pipe="$(mktemp -u "$folder/.qcnode.log.pipe.XXXXXX")"
mkfifo -m 600 "$pipe" || { say "cannot make the log's pipe $pipe"; exit 1; }
# Opened read-write first (no wait for the other end), then once for each
# end; the path goes at once.
exec 5<>"$pipe" 6<"$pipe" 7>"$pipe" 5>&-
rm -f "$pipe"
# The reader (scripts/devnet_logreader.pl; Debian's perl-base is always
# installed) hands on each line as it comes, in time linear in its length
# (mawk reading a pipe line by line takes the square of it: seconds for a
# line of some MB, while the node's writer waits).
(
  trap '' INT TERM
  exec env LC_ALL=C perl "$root/scripts/devnet_logreader.pl" "$log" "$logbytes" "$logkeep"
) <&6 6<&- 7>&- &
writer=$!
# In a session of its own: Ctrl-C reaches this script, which stops the node
# with one signal (a second one would end it at once).
(cd "$here" && exec setsid "$qcnode" -devnet "$@") >&7 2>&7 </dev/null 6<&- 7>&- &
node=$!
exec 6<&- 7>&-
stop_node() {
  trap - INT TERM
  if kill -0 "$node" 2>/dev/null; then
    say "stopping the node"
    kill -INT "$node" 2>/dev/null
    for _ in $(seq 1 300); do kill -0 "$node" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$node" 2>/dev/null; then
      say "the node did not stop within 30 s; killing it"
      kill -KILL "$node" 2>/dev/null
    fi
  fi
  wait "$node" 2>/dev/null
  wait "$writer" 2>/dev/null
}
trap 'stop_node; exit 130' INT
trap 'stop_node; exit 143' TERM

# The RPC server answers within seconds; a loaded machine may take minutes.
t0=$(date +%s)
until answers; do
  if ! kill -0 "$node" 2>/dev/null; then
    wait "$node"
    rc=$?
    wait "$writer" 2>/dev/null
    tail -n 20 "$log"
    say "the node ended with exit code $rc before its RPC answered; its output is in $log"
    if grep -q 'LOCK: Resource temporarily unavailable' < <(tail -n 20 "$log"); then
      say "another node runs in $folder: $elsewhere"
    fi
    exit 1
  fi
  if [ $(( $(date +%s) - t0 )) -ge 180 ]; then
    tail -n 20 "$log"
    say "the node's RPC did not answer at $rpc within 180 s; its output is in $log"
    stop_node
    exit 1
  fi
  sleep 0.5
done
say "RPC: $rpc (answered after $(( $(date +%s) - t0 )) s)"
say "the signing program: $sign"
say "Ctrl-C stops the node; scripts/devnet.sh again resumes it"
wait "$node"
rc=$?
# A signal to this script ends the wait above and runs its trap.
wait "$writer" 2>/dev/null
say "the node ended (exit code $rc)"
exit "$rc"
