#!/usr/bin/env bash
# scripts/devnet.sh as a user runs it (plain bash), in a fresh folder and on a
# free loopback port, with the build given (QC_BUILD_DIR: the tests' own, so
# its build step has nothing to do). First, sizes of the log's bound it does
# not take are refused as such (with --in DIR too, before DIR is made, as
# are a bad RPC port and a bad number of kept logs). Then it prints its four
# steps and the RPC address once the node's RPC answers, the log's reader it
# started (run again as it started it) takes a line of 8 MB in time linear in
# its length, and it stops the node on SIGTERM. A second call reuses the
# build and the folder (the same node id, the saved host
# resumed), refuses a third call on the port the node holds and a fourth in
# the folder it holds (naming the road to a second node; the fourth prints no
# start and writes nothing into the running node's log), runs a second node
# in a folder of its own beside it (--in), and stops the node on SIGINT
# (Ctrl-C). Last, a node whose log is bounded small (--log-max 32K, three
# older files kept) writes a numbered line for each of 3,000 calls: its log
# is rotated between lines (the kept files and the current one hold the
# newest of those lines, none lost or twice), bounded, and once the script
# has ended no process holds the folder (the log's reader ended with the
# node). Every wait is bounded.
# Usage: scripts/devnet_test.sh BUILD_DIR
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
work="$(mktemp -d)"
script_pid=""
second_pid=""
cleanup() {
  [ -n "$script_pid" ] && kill -TERM "$script_pid" 2>/dev/null && wait "$script_pid" 2>/dev/null
  [ -n "$second_pid" ] && kill -TERM "$second_pid" 2>/dev/null && wait "$second_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- devnet.sh's output"
  cat "$work/out.txt" 2>/dev/null
  echo "--- the end of the node's log"
  tail -n 20 "$work/qcnode-devnet/qcnode.log" 2>/dev/null
  exit 1
}
# Sizes the log's bound does not take: each is refused as no size before
# anything is done (a fraction among them, which bash's arithmetic would
# not take), with no error of bash's own.
for size in 0 1m -5 1.5M 0.5 1e6 12KB K 99999999999G; do
  (cd "$work" && QC_BUILD_DIR="$build" bash "$root/scripts/devnet.sh" --log-max "$size") >"$work/size.txt" 2>&1
  rc=$?
  [ "$rc" -eq 2 ] || fail "--log-max $size ended with $rc, not 2: $(cat "$work/size.txt")"
  [ "$(cat "$work/size.txt")" = "devnet: the log size \"$size\" is not a size (bytes, or with K, M or G)" ] ||
    fail "--log-max $size says: $(cat "$work/size.txt")"
done
[ -e "$work/qcnode-devnet" ] && fail "a refused size made the node's folder"
# Refused with --in DIR too, before DIR is made: a bad size, a bad number
# of kept logs or a bad RPC port (no number, or a number that is no port)
# leaves no folder behind.
for args in "--log-max abc" "--log-max 1.5M -rpcport 9600" "-rpcport x9" "QC_DEVNET_LOG_KEEP=two" "-rpcport 70000" \
  "-rpcport=65536" "-rpcport 0" "-rpcport 000" "-rpcport 123456789012345678901234"; do
  rm -rf "$work/refused"
  case "$args" in
    QC_*) (cd "$work" && env "$args" QC_BUILD_DIR="$build" bash "$root/scripts/devnet.sh" --in refused/deeper) ;;
    *) (cd "$work" && QC_BUILD_DIR="$build" bash "$root/scripts/devnet.sh" --in refused/deeper $args) ;;
  esac >"$work/size.txt" 2>&1
  rc=$?
  [ "$rc" -eq 2 ] || fail "--in refused/deeper $args ended with $rc, not 2: $(cat "$work/size.txt")"
  [ -e "$work/refused" ] && fail "--in refused/deeper $args made the folder before it refused: $(cat "$work/size.txt")"
  case "$args" in
    -rpcport[\ =][0-9]*) [ "$(cat "$work/size.txt")" = "devnet: the RPC port \"${args##*[ =]}\" is no port (1 to 65535)" ] ||
      fail "--in refused/deeper $args says: $(cat "$work/size.txt")" ;;
  esac
done

# The log's reader that devnet.sh started for its node: the process below
# the script that reads what the node writes (its standard input is the
# node's standard output), with no child of its own. Its command line,
# environment and folder go to reader_cmd, reader_env and reader_dir; false
# when there is none.
find_reader() {
  local pids=("$script_pid") i=0 c out=""
  while [ "$i" -lt "${#pids[@]}" ]; do
    for c in $(pgrep -P "${pids[$i]}"); do pids+=("$c"); done
    i=$((i + 1))
  done
  for c in "${pids[@]:1}"; do
    case "$(readlink "/proc/$c/exe" 2>/dev/null)" in */qcnode) out="$(readlink "/proc/$c/fd/1")" ;; esac
  done
  [ -n "$out" ] || return 1
  for c in "${pids[@]:1}"; do
    [ "$(readlink "/proc/$c/fd/0" 2>/dev/null)" = "$out" ] || continue
    [ -z "$(pgrep -P "$c")" ] || continue
    mapfile -d '' -t reader_cmd <"/proc/$c/cmdline" || continue
    mapfile -d '' -t reader_env <"/proc/$c/environ" || continue
    reader_dir="$(readlink "/proc/$c/cwd")"
    [ "${#reader_cmd[@]}" -gt 0 ] && return 0
  done
  return 1
}
# The reader devnet.sh started takes a line of some MB in time linear in its
# length: run as the script started it (its command line, environment and
# folder, its log moved to $work/reader.log in both), a line of 8 MB costs
# its CPU (user + system) no more than some times what the same bytes in
# lines of 1,000 take (a reader quadratic in a line, as mawk reading a pipe, takes
# seconds for it, 50 times more), and it writes what it read whole.
reader_cpu() {  # $1: the input file; the reader's CPU seconds, its log in $work/reader.log
  rm -f "$work/reader.log"
  local TIMEFORMAT='%U %S' a cmd=() envs=()
  for a in "${reader_cmd[@]}"; do cmd+=("${a//"$work/qcnode-devnet/qcnode.log"/"$work/reader.log"}"); done
  for a in "${reader_env[@]}"; do envs+=("${a//"$work/qcnode-devnet/qcnode.log"/"$work/reader.log"}"); done
  # Through a pipe, as the node's output reaches it.
  { time (cd "$reader_dir" && cat "$1" | env -i "${envs[@]}" timeout 120 "${cmd[@]}" >/dev/null 2>&1); } 2>&1 |
    awk '{ print $1 + $2 }'
}
check_reader() {
  find_reader || fail "no log reader runs below devnet.sh"
  python3 -c 'import sys; sys.stdout.write("x" * 8_000_000 + "\n")' >"$work/one.txt"
  python3 -c 'import sys; sys.stdout.write(("x" * 999 + "\n") * 8_000)' >"$work/many.txt"
  local many one
  many="$(reader_cpu "$work/many.txt")"
  one="$(reader_cpu "$work/one.txt")"
  cmp -s "$work/one.txt" "$work/reader.log" ||
    fail "the reader devnet.sh started ($(printf '%q ' "${reader_cmd[@]}")) did not write the 8 MB line whole"
  awk -v one="$one" -v many="$many" 'BEGIN { exit !(one <= 5 * many + 0.3) }' ||
    fail "the reader devnet.sh started ($(printf '%q ' "${reader_cmd[@]}")) took $one s of CPU for a line of 8 MB, $many s for the same bytes in lines of 1,000"
  rm -f "$work/one.txt" "$work/many.txt" "$work/reader.log"
}

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
hello() { curl -s -m 2 "http://127.0.0.1:$port/hello" 2>/dev/null; }

# One call of the script, started in the work folder; waits (at most 240 s)
# for its RPC line. $1: how SIGINT stands in the script (default: as a
# terminal's shell leaves it; a background job of this script ignores it).
start() {
  cd "$work" || fail "no work folder"
  env --default-signal=INT QC_BUILD_DIR="$build" bash "$root/scripts/devnet.sh" -rpcport "$port" >"$work/out.txt" 2>&1 &
  script_pid=$!
  cd - >/dev/null || true
  for _ in $(seq 1 480); do
    grep -q "^devnet: RPC: http://127.0.0.1:$port/ " "$work/out.txt" && break
    kill -0 "$script_pid" 2>/dev/null || fail "devnet.sh ended before the node's RPC answered"
    sleep 0.5
  done
  grep -q "^devnet: RPC: http://127.0.0.1:$port/ " "$work/out.txt" || fail "no RPC line within 240 s"
  [ "$(hello)" = "Welcome to Quarn" ] || fail "the RPC line came, but the node's RPC does not answer"
  for step in "\[1/4\] packages" "\[2/4\] configure: reusing $build" "\[3/4\] build: qcnode and qcnode-sign" \
              "\[4/4\] start: qcnode -devnet -rpcport $port in $work/qcnode-devnet"; do
    grep -q "^devnet: $step" "$work/out.txt" || fail "no step line \"$step\""
  done
}
# Sends signal $1 to the script; it stops the node and ends (at most 60 s)
# with exit code $2, and the RPC no longer answers.
stop() {
  kill "-$1" "$script_pid"
  for _ in $(seq 1 120); do kill -0 "$script_pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$script_pid" 2>/dev/null && fail "devnet.sh did not end within 60 s of SIG$1"
  wait "$script_pid"
  local rc=$?
  script_pid=""
  [ "$rc" -eq "$2" ] || fail "after SIG$1 devnet.sh ended with $rc, not $2"
  [ -z "$(hello)" ] || fail "the node's RPC still answers after SIG$1"
  grep -q "^devnet: stopping the node$" "$work/out.txt" || fail "no word of the stop"
}
node_id() { grep -o '"nodeid": *"[0-9a-f]*"' "$work/qcnode-devnet/test_db/config.json" 2>/dev/null | cut -d'"' -f4; }

start
grep -q "qcnode-devnet (new)$" "$work/out.txt" || fail "a new folder is not called new"
check_reader
first="$(node_id)"
[ -n "$first" ] || fail "the folder keeps no node id"
stop TERM 143

start
grep -q "qcnode-devnet (reused: the same node goes on)$" "$work/out.txt" || fail "the folder is not called reused"
[ "$(node_id)" = "$first" ] || fail "the second call runs node $(node_id), not $first"
for _ in $(seq 1 60); do grep -q "resume with saved host" "$work/qcnode-devnet/qcnode.log" && break; sleep 0.5; done
grep -q "resume with saved host" "$work/qcnode-devnet/qcnode.log" || fail "the second start did not resume its host"
# A third call while the node holds the port is refused before it starts one.
(cd "$work" && QC_BUILD_DIR="$build" bash "$root/scripts/devnet.sh" -rpcport "$port") >"$work/third.txt" 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "a call on a port a node holds ended with $rc, not 1: $(cat "$work/third.txt")"
grep -q "a node already answers at http://127.0.0.1:$port/" "$work/third.txt" || fail "the third call says: $(cat "$work/third.txt")"
grep -q "scripts/devnet.sh --in DIR -rpcport PORT" "$work/third.txt" || fail "the third call names no road to a second node"
# On another port, but in the folder the node holds: the node cannot start,
# and the script says what a second node needs.
# It starts nothing, says so before any start line, and leaves the running
# node's log to that node.
port2="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
log_before="$(cat "$work/qcnode-devnet/qcnode.log")"
(cd "$work" && QC_BUILD_DIR="$build" timeout 120 bash "$root/scripts/devnet.sh" -rpcport "$port2") >"$work/same.txt" 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "a second node in the same folder ended with $rc, not 1: $(tail -n 5 "$work/same.txt")"
grep -q "another node runs in $work/qcnode-devnet: nothing started there, its log left to that node; a second node needs a folder of its own" "$work/same.txt" ||
  fail "a second node in the same folder says: $(tail -n 5 "$work/same.txt")"
grep -q "\[4/4\] start" "$work/same.txt" && fail "a second node in the same folder printed a start: $(grep '4/4' "$work/same.txt")"
log_after="$(cat "$work/qcnode-devnet/qcnode.log")"
[ "${log_after:0:${#log_before}}" = "$log_before" ] || fail "the running node's log changed under the second call"
grep -q "^=== devnet.sh: qcnode -devnet -rpcport $port2 at " "$work/qcnode-devnet/qcnode.log" &&
  fail "the second call wrote into the running node's log"
# In a folder of its own (--in) and on another port, a second node runs
# beside the first.
(cd "$work" && exec env --default-signal=INT QC_BUILD_DIR="$build" bash "$root/scripts/devnet.sh" --in second -rpcport "$port2") \
  >"$work/second.txt" 2>&1 &
second_pid=$!
for _ in $(seq 1 480); do
  grep -q "^devnet: RPC: http://127.0.0.1:$port2/ " "$work/second.txt" && break
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.5
done
grep -q "^devnet: \[4/4\] start: qcnode -devnet -rpcport $port2 in $work/second/qcnode-devnet (new)$" "$work/second.txt" ||
  fail "the second node's start line: $(grep '4/4' "$work/second.txt")"
[ "$(curl -s -m 2 "http://127.0.0.1:$port2/hello")" = "Welcome to Quarn" ] || fail "the second node does not answer: $(tail -n 5 "$work/second.txt")"
[ -f "$work/second/qcnode-devnet/test_db/config.json" ] || fail "the second node keeps no folder of its own"
kill -TERM "$second_pid"
for _ in $(seq 1 120); do kill -0 "$second_pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$second_pid" 2>/dev/null && fail "the second devnet.sh did not end within 60 s of SIGTERM"
wait "$second_pid"
second_pid=""
[ "$(hello)" = "Welcome to Quarn" ] || fail "the first node stopped with the second"
stop INT 130

# A log bounded small: -log 11 writes a line "RPC: quarn_getAccountDetail
# A<n>" for each call.
(cd "$work" && exec env --default-signal=INT QC_BUILD_DIR="$build" QC_DEVNET_LOG_KEEP=3 bash "$root/scripts/devnet.sh" \
  --in rotated --log-max 32K -rpcport "$port2" -log 11) >"$work/rotated.txt" 2>&1 &
script_pid=$!
for _ in $(seq 1 480); do
  grep -q "^devnet: RPC: http://127.0.0.1:$port2/ " "$work/rotated.txt" && break
  kill -0 "$script_pid" 2>/dev/null || fail "devnet.sh --log-max ended before its RPC answered: $(tail -n 5 "$work/rotated.txt")"
  sleep 0.5
done
python3 - "$port2" <<'PY' || fail "the calls of the rotated node's log were not answered"
import json, sys, urllib.request
for b in range(3):
    calls = [{"jsonrpc": "2.0", "id": n, "method": "quarn_getAccountDetail", "params": [{"Account": "A%05d" % n}]}
             for n in range(b * 1000 + 1, b * 1000 + 1001)]
    req = urllib.request.Request("http://127.0.0.1:%s/" % sys.argv[1], data=json.dumps(calls).encode(),
                                 headers={"Content-Type": "application/json"})
    assert len(json.loads(urllib.request.urlopen(req, timeout=120).read())) == 1000
PY
logs="$work/rotated/qcnode-devnet"
for _ in $(seq 1 60); do grep -qs "RPC: quarn_getAccountDetail A03000" "$logs"/qcnode.log* && break; sleep 0.5; done
kill -INT "$script_pid"
for _ in $(seq 1 120); do kill -0 "$script_pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$script_pid" 2>/dev/null && fail "devnet.sh --log-max did not end within 60 s of SIGINT"
wait "$script_pid"
rc=$?
script_pid=""
[ "$rc" -eq 130 ] || fail "after SIGINT devnet.sh --log-max ended with $rc, not 130"
flock -n "$logs/devnet.lock" true || fail "a process still holds the rotated node's folder after the script ended"
[ -f "$logs/qcnode.log.3" ] || fail "the log was not rotated three times: $(ls "$logs")"
[ -e "$logs/qcnode.log.4" ] && fail "more than three older files were kept: $(ls "$logs")"
for f in "$logs"/qcnode.log*; do
  # A file ends at the first line that takes it to the bound.
  [ "$(stat -c %s "$f")" -le $(( 32 * 1024 + 200 )) ] || fail "$f holds $(stat -c %s "$f") bytes, past its bound"
done
seq_lines="$(cat "$logs/qcnode.log.3" "$logs/qcnode.log.2" "$logs/qcnode.log.1" "$logs/qcnode.log" |
  grep -o 'RPC: quarn_getAccountDetail A[0-9]*' | sed 's/.* A0*//')"
first="$(head -n 1 <<<"$seq_lines")"
[ "$(tail -n 1 <<<"$seq_lines")" = 3000 ] || fail "the newest log does not end with the last call's line"
[ "$seq_lines" = "$(seq "$first" 3000)" ] || fail "the kept logs lose or repeat lines between $first and 3000"
echo "PASS"
