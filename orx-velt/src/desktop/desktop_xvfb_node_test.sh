#!/usr/bin/env bash
# The desktop program on a virtual display with the real node library: it
# finds libqcnode.so among its resources by that name, runs the node in its
# data folder against a stand-in node manager on loopback, and its page
# receives the node's status (the node id the manager was told, the host
# account the node reports). At exit it shuts the media server down and
# closes the node, whose RPC server stops and whose start returns before the
# program exits with 0. A second start in the same data folder resumes the
# same node and host account. Everything listens on and talks to 127.0.0.1.
# Usage: desktop_xvfb_node_test.sh ORX_VELT LIBQCNODE STANDIN_MANAGER FAKE_AVRELAY
set -uo pipefail
exe="$1" node_lib="$2" manager="$3" fake_media="$4"

. "$(dirname "$0")/xvfb_session.sh"
shown=("$work/manager.txt")

# The program with its resources: the node library as built here, under its
# own name, and the media-server stand-in.
cp "$exe" "$work/app/orx-velt"
cp "$node_lib" "$work/app/resources/native/libqcnode.so"
cp "$fake_media" "$work/app/resources/native/libavrelay-hub.so"
unset ORX_VELT_NODE_LIBRARY

# GET of PATH on the loopback port PORT: the answer's body, at most 5 s.
http_get() {
  timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf 'GET $2 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 && cat <&3" \
    2>/dev/null | sed '1,/^\r\{0,1\}$/d'
}

# The stand-in node manager: the node's network id stands, the node is admitted.
start_manager "$manager" -networkid -1 -admission allow

rpc_port="$(free_port)" || fail "no free port for the node's RPC"
boot_port="$(free_port)" || fail "no free port for the boot address"
charge_port="$(free_port)" || fail "no free port for the charge address"
export ORMIX_QUARN_ADDR_MANAGER="$manager_addr" ORMIX_QUARN_DATA_PATH="$work/node"
export ORMIX_QUARN_RPC_PORT="$rpc_port" ORMIX_QUARN_BOOT_NODE="127.0.0.1:$boot_port"
export ORMIX_QUARN_CHARGE_URL="http://127.0.0.1:$charge_port/charge"
export ORMIX_QUARN_BUILD_TIME=150 ORMIX_QUARN_NETWORK_ID=60131
export ORMIX_MEDIA_BOOT_ADDR="127.0.0.1:$boot_port"
export FAKE_CALL_LOG="$work/calls.txt"

# What the page says about the service: with no backend address set, within
# 15 s of the start, "No service address is set" with the settings file's
# name and no placeholders; with a backend address where nothing answers,
# the notice that the service cannot be reached, with Retry.
settings_file="$XDG_CONFIG_HOME/com.ormix.launcher/settings.json"
visible_skeletons() { grep -o '"skeletons":[0-9]*' "$work/page.json" | cut -d: -f2; }
check_service_text() {
  local started="$1" expect="$2"
  for _ in $(seq 1 300); do
    case "$expect" in
      none) grep -q '"no-service"' "$work/page.json" 2>/dev/null && [ "$(visible_skeletons)" = 0 ] && break ;;
      dead) grep -q '"service-unreachable"' "$work/page.json" 2>/dev/null && break ;;
    esac
    sleep 0.1
  done
  local took=$(($(date +%s) - started))
  case "$expect" in
    none)
      grep -q '"no-service"' "$work/page.json" || { cat "$work/page.json"; fail "the page does not say that no service address is set"; }
      grep -q 'No service address is set' "$work/page.json" || fail "the no-service text is missing"
      grep -qF "$settings_file" "$work/page.json" || fail "the page does not name the settings file $settings_file"
      [ "$(visible_skeletons)" = 0 ] || fail "the page shows $(visible_skeletons) placeholders without a service"
      [ "$took" -le 15 ] || fail "the no-service text took $took s"
      grep -q 'no backend address is set' "$work/out.txt" || fail "the log does not say that no backend address is set" ;;
    dead)
      grep -q '"service-unreachable"' "$work/page.json" || { cat "$work/page.json"; fail "no notice for a backend that does not answer"; }
      grep -q 'The service cannot be reached' "$work/page.json" || fail "the notice text is missing"
      grep -q '"retry":true' "$work/page.json" || fail "the notice has no Retry button"
      grep -q '"no-service"' "$work/page.json" && fail "a configured backend is reported as unset"
      grep -qF "deployment settings: $settings_file; set: backendUrl authBase" "$work/out.txt" || fail "the settings file was not read" ;;
  esac
  echo "service text ($expect) after $took s"
}

# One run of the program: it starts, its node runs and the page shows the
# node; then it exits. Sets node_id and host_id from what reached the page.
# $1: what the page says about the service (none: no address set; dead: set,
# nothing answers).
run_program() {
  rm -f "$work/page.json" "$work/calls.txt"
  local seen started
  seen="$(wc -l <"$work/manager.txt")"
  started="$(date +%s)"
  start_program
  shown=("$work/manager.txt" "$logdir/orx.log")
  check_service_text "$started" "$1"

  # The node runs: its RPC answers, the manager was told of it and admitted
  # it, and the page got a status with the node's id and host account (the
  # status thread polls every 10 s).
  local hello="" news=""
  node_id="" host_id=""
  for _ in $(seq 1 180); do
    kill -0 "$app" 2>/dev/null || fail "the program ended while the node started"
    [ -n "$hello" ] || hello="$(http_get "$rpc_port" /hello)"
    node_id="$(grep -o '"nodeId":"[0-9a-f]\{1,\}"' "$work/page.json" | tail -1 | cut -d'"' -f4)"
    host_id="$(grep -o '"hostId":"[^"]\{1,\}"' "$work/page.json" | tail -1 | cut -d'"' -f4)"
    news="$(tail -n +"$((seen + 1))" "$work/manager.txt")"
    [ -n "$hello" ] && [ -n "$node_id" ] && [ -n "$host_id" ] && grep -q '^received status-report ' <<<"$news" && break
    sleep 0.5
  done
  [ "$hello" = "Welcome to Quarn" ] || fail "the node's RPC on 127.0.0.1:$rpc_port answered \"/hello\" with \"$hello\""
  grep -q "^received check-networkid " <<<"$news" || fail "the manager was not asked for the network id"
  local notify
  notify="$(grep -m1 '^received rpc-notify ' <<<"$news")"
  [ -n "$notify" ] || fail "the manager got no rpc-notify"
  grep -q '"nodeStatus":\[' "$work/page.json" || fail "the page report has no node status"
  [ -n "$node_id" ] || { cat "$work/page.json"; fail "no node id reached the page"; }
  [ -n "$host_id" ] || { cat "$work/page.json"; fail "no host account reached the page"; }
  echo "node $node_id, host $host_id, RPC on $rpc_port, manager on $manager_addr"
  # The id and the port the node registered with, and the host of its reports.
  case "$notify" in *"\"NodeID\":\"$node_id\""*) ;; *) fail "the page's node id $node_id is not the registered one" ;; esac
  case "$notify" in *"\"RpcPort\":$rpc_port"[,\}]*) ;; *) fail "the node registered another RPC port than $rpc_port" ;; esac
  grep -q "^received status-report .*\"Host\":\"$host_id\"" <<<"$news" \
    || fail "the page's host account $host_id is not the one the node reports"

  # The program found the library by its name and ran the node in its data
  # folder as the working directory, where the node keeps its database.
  grep -q "\[quarn-node\] loaded $work/app/resources/native/libqcnode.so$" "$work/out.txt" || fail "no load line"
  grep -q "\[quarn-node\] runtime dir (cwd): $work/node$" "$work/out.txt" || fail "no runtime dir line"
  grep -q "\[quarn-node\] starting node: boot=127.0.0.1:$boot_port rpc_port=$rpc_port$" "$work/out.txt" \
    || fail "no start line"
  grep -q "\"nodeid\": *\"$node_id\"" "$work/node/test_db/config.json" 2>/dev/null \
    || fail "the data folder does not keep the node id $node_id"
  # The media server was started for the node's id.
  for _ in $(seq 1 100); do grep -q "^Start$" "$work/calls.txt" 2>/dev/null && break; sleep 0.1; done
  grep -q "\[media-server\] starting: boot=127.0.0.1:$boot_port nodeId=$node_id " "$work/out.txt" \
    || fail "the media server was not started for the node"

  # Exit: the media server's Shutdown, then the node's close: the node stops
  # its RPC server and its start returns before the program exits with 0.
  stop_program
  [ "$(grep -c '^Shutdown$' "$work/calls.txt")" -eq 1 ] || fail "the media server was not shut down once"
  local order
  order="$(grep -o -e 'orx-velt exiting: shutting down media server + quarn node' -e 'done rpc shutdown' \
                   -e '\[quarn-node\] SynthStartNode returned (node stopped)' -e 'node still running after the close' \
                   "$work/out.txt" | tr '\n' '|')"
  [ "$order" = "orx-velt exiting: shutting down media server + quarn node|done rpc shutdown|[quarn-node] SynthStartNode returned (node stopped)|" ] \
    || fail "exit steps: $order"
  [ -z "$(http_get "$rpc_port" /hello)" ] || fail "the node's RPC still answers"
}

run_program none
first_node="$node_id" first_host="$host_id"
grep -q "host account created" "$work/out.txt" || fail "the first start made no host account"

# A second start in the same data folder: the same node and host account.
# Its settings file names a backend and an auth service on loopback ports
# where nothing listens.
dead_port="$(free_port)" || fail "no free port for the dead backend"
mkdir -p "$(dirname "$settings_file")"
printf '{"backendUrl":"https://127.0.0.1:%s","authBase":"https://127.0.0.1:%s/auth"}\n' "$dead_port" "$dead_port" >"$settings_file"
run_program dead
[ "$node_id" = "$first_node" ] || fail "the second start runs node $node_id, not $first_node"
[ "$host_id" = "$first_host" ] || fail "the second start runs host $host_id, not $first_host"
grep -q "resume with saved host" "$work/out.txt" || fail "the second start did not resume its host"
echo "PASS"
