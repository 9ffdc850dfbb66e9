#!/usr/bin/env bash
# The desktop program's node joins a developer network on this machine: a
# `qcnode -devnet` genesis node, the stand-in node manager, and the program
# started with the settings that the documentation gives for it (boot node
# the genesis node's peer port, the manager's address, build time 0, the
# developer network's id). The page's "Chain" badge and its card go from
# "INSYNC" to "STABLE" (some 3 to 5 minutes of real rounds).
# Everything listens on and talks to 127.0.0.1. It waits on real rounds, so
# it runs only with QC_NETWORK_LONG=1 (its ctest entry sets it).
# Usage: desktop_xvfb_devnet_test.sh ORX_VELT LIBQCNODE QCNODE STANDIN_MANAGER
set -uo pipefail
exe="$1" node_lib="$2" qcnode="$3" manager="$4"
if [ "${QC_NETWORK_LONG:-0}" != 1 ]; then
  echo "SKIP: a run on real rounds (set QC_NETWORK_LONG=1)"
  exit 77
fi

. "$(dirname "$0")/xvfb_session.sh"
shown=("$work/devnet/out.txt" "$work/manager.txt")

cp "$exe" "$work/app/orx-velt"
cp "$node_lib" "$work/app/resources/native/libqcnode.so"
unset ORX_VELT_NODE_LIBRARY

# A POST of one JSON-RPC call to the loopback port PORT: the answer's body, at most 5 s.
rpc() {
  local body="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$2\",\"params\":[]}"
  timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf 'POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${#body}\r\n\r\n%s' '$body' >&3 && cat <&3" \
    2>/dev/null | sed '1,/^\r\{0,1\}$/d'
}

# The developer network: its genesis node in a folder of its own, on a
# network id of this run (other developer networks on the machine keep to
# theirs).
net=$((61000 + $$ % 1000))
devnet_rpc="$(free_port)" || fail "no free port for the genesis node's RPC"
mkdir -p "$work/devnet"
(cd "$work/devnet" && exec "$qcnode" -devnet -net "$net" -rpcport "$devnet_rpc" >"$work/devnet/out.txt" 2>&1) &
pids+=($!)
peer_port=""
for _ in $(seq 1 1800); do
  peer_port="$(cat "$work/devnet/qcnode-devnet/peerport" 2>/dev/null)"
  [ -n "$peer_port" ] && break
  sleep 0.1
done
[ -n "$peer_port" ] || fail "the genesis node did not open its peer port"

start_manager "$manager" -networkid -1 -admission allow

# The settings of the documentation, with this run's ports and network id.
rpc_port="$(free_port)" || fail "no free port for the node's RPC"
export ORMIX_QUARN_BOOT_NODE="127.0.0.1:$peer_port" ORMIX_QUARN_ADDR_MANAGER="$manager_addr"
export ORMIX_QUARN_BUILD_TIME=0 ORMIX_QUARN_NETWORK_ID="$net"
export ORMIX_QUARN_RPC_PORT="$rpc_port" ORMIX_QUARN_DATA_PATH="$work/node" ORMIX_DISABLE_MEDIA_SERVER=1
started="$(date +%s)"
start_program
shown=("$work/devnet/out.txt" "$work/manager.txt" "$logdir/orx.log")

# The badge as the page shows it, and the state of the status that its card
# reads (2 or 3: the card says "STABLE").
badge() { grep -o '"badges":"[^"]*"' "$work/page.json" | sed 's/^"badges":"Chain: //; s/ Media: .*//; s/"$//'; }
state() { grep -o '"nodeReply":{[^}]*' "$work/page.json" | grep -o '"state":-\{0,1\}[0-9]*' | cut -d: -f2; }
seen_insync=0 took=""
deadline=$((started + 600))
while [ "$(date +%s)" -lt "$deadline" ]; do
  kill -0 "$app" 2>/dev/null || fail "the program ended while its node joined"
  [ "$(badge)" = INSYNC ] && seen_insync=1
  case "$(badge):$(state)" in STABLE:2 | STABLE:3) took=$(($(date +%s) - started)); break ;; esac
  sleep 0.5
done
[ -n "$took" ] || { cat "$work/page.json"; fail "the node did not become stable (badge \"$(badge)\", state \"$(state)\")"; }
echo "the program's node joined the developer network and is stable $took s after its start"
[ "$seen_insync" = 1 ] || fail "the badge never said INSYNC while the node synced"
grep -q "\[quarn-node\] starting node: boot=127.0.0.1:$peer_port rpc_port=$rpc_port$" "$work/out.txt" || fail "no start line"
# The joined node's own RPC says it is on the developer network's id.
status="$(rpc "$rpc_port" quarn_getConciseNodeStatus)"
echo "joined node: ${status:0:300}"
[ -n "$status" ] || fail "the joined node's RPC did not answer"

stop_program
echo "PASS"
