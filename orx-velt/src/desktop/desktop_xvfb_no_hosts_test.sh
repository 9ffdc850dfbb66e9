#!/usr/bin/env bash
# The desktop program contacts no host that its installation did not name.
# Its network log (every connect and send of the program and its children,
# by strace) shows, over some 20 s after its page is up:
# - with the node library built here and no ORMIX_QUARN_* set: no DNS query
#   and no connection off loopback; the node is not started, and the node
#   status that the page reads names the settings to set and where; the
#   native HTTP scope holds nothing;
# - with a node (the stand-in, which reports an id) but no
#   ORMIX_MEDIA_BOOT_ADDR: the media server is not started, and its status
#   says what to set.
# Usage: desktop_xvfb_no_hosts_test.sh ORX_VELT LIBQCNODE FAKE_QCNODE FAKE_AVRELAY
set -uo pipefail
exe="$1" node_lib="$2" fake_node="$3" fake_media="$4"

. "$(dirname "$0")/xvfb_session.sh"
command -v strace >/dev/null 2>&1 || fail "strace missing (install it with scripts/deps.sh)"

cp "$exe" "$work/app/orx-velt"
cp "$node_lib" "$work/app/resources/native/libqcnode.so"
cp "$fake_node" "$work/app/resources/native/$(basename "$fake_node")"
cp "$fake_media" "$work/app/resources/native/libavrelay-hub.so"
# Requests go nowhere but where the program itself sends them: a proxy would
# hide a name lookup behind a loopback connection.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY
for v in $(env | sed -n 's/^\(ORMIX_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
export ORMIX_QUARN_DATA_PATH="$work/node" FAKE_CALL_LOG="$work/calls.txt"

# What of a network log goes off the machine or asks for a name: connections
# and sends to an IPv4 address outside 127.0.0.0/8 or an IPv6 one other than
# ::1 (and ::ffff:127.x), anything to port 53, and the local resolvers'
# sockets.
not127='([0-9]|[1-9][0-9]|1[01][0-9]|12[0-6]|12[89]|1[3-9][0-9]|2[0-9][0-9])\.'
outside() {
  grep -E 'connect\(|sendto\(|sendmsg\(|sendmmsg\(' "$1" | grep -v 'resumed> )' | grep -E \
    -e 'sin_port=htons\(53\)' -e 'sin6_port=htons\(53\)' \
    -e "sin_addr=inet_addr\\(\"$not127" \
    -e 'inet_pton\(AF_INET6, "([^:"][^"]*|::[^1f"][^"]*|::1[^"]+)"' \
    -e "inet_pton\\(AF_INET6, \"::ffff:$not127" \
    -e 'sun_path="[^"]*(nscd|systemd/resolve)'
}

# One run under strace until the page is up, (at most 40 s) a line matching
# `until` is in the program's output and (at most 30 s) the page report
# matches `report`, then `watch` seconds more; the program is ended with
# SIGTERM. The report shows a status reply a report or two after the program
# logged it (the page asks for the status at each report, about every second,
# and a loaded machine stretches that), so it is waited for, not assumed.
run_logged() {
  local watch="$1" until="$2" report="$3"
  rm -f "$work/page.json" "$work/calls.txt" "$work/net.txt" "$work/app.pid"
  # The traced shell writes its own pid and becomes the program: the pid is
  # the program's, whatever else strace or the program start beside it.
  strace -f -qq -o "$work/net.txt" -e trace=connect,sendto,sendmsg,sendmmsg -e signal=none \
    sh -c 'echo $$ >"$1.tmp" && mv "$1.tmp" "$1" && exec "$2"' sh "$work/app.pid" "$work/app/orx-velt" \
    >"$work/out.txt" 2>&1 &
  local tracer=$!
  pids+=("$tracer")
  shown=("$work/net.txt")
  app=""
  for _ in $(seq 1 100); do [ -s "$work/app.pid" ] && app="$(cat "$work/app.pid")" && break; sleep 0.1; done
  [ -n "$app" ] || fail "the program did not start under strace"
  pids+=("$app")
  wait_for_home_page "$app"
  for _ in $(seq 1 400); do grep -q -- "$until" "$work/out.txt" && break; sleep 0.1; done
  for _ in $(seq 1 300); do grep -q -- "$report" "$work/page.json" 2>/dev/null && break; sleep 0.1; done
  sleep "$watch"
  kill -TERM "$app"
  for _ in $(seq 1 300); do kill -0 "$tracer" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$tracer" 2>/dev/null && { process_states "$app"; fail "the program did not exit"; }
  wait "$tracer" 2>/dev/null
  [ -s "$work/net.txt" ] || fail "the network log is empty (strace did not trace the program)"
  grep -q 'sun_path=' "$work/net.txt" || fail "the network log holds not even the display's connection"
}

# 1. The node library built here, no node settings: nothing leaves loopback.
unset ORX_VELT_NODE_LIBRARY
node_reply='"nodeReply":{[^}]*"started":false'
run_logged 20 "\[quarn-node\] " "$node_reply"
off="$(outside "$work/net.txt")"
[ -z "$off" ] || { sed -n 1,20p <<<"$off"; fail "the program contacted a host nobody configured (above)"; }
grep -q "\[quarn-node\] The node is not started: ORMIX_QUARN_BOOT_NODE and ORMIX_QUARN_ADDR_MANAGER are not set" \
  "$work/out.txt" || fail "the log does not say which node settings are missing"
grep -q "\[quarn-node\] starting node" "$work/out.txt" && fail "the node was started without its settings"
grep -q "$node_reply" "$work/page.json" || { cat "$work/page.json"; fail "the page reads no status of a node not started"; }
grep -q '"lastError":"The node is not started: ORMIX_QUARN_BOOT_NODE and ORMIX_QUARN_ADDR_MANAGER are not set[^"]*launcher'"'"'s environment' \
  "$work/page.json" || { cat "$work/page.json"; fail "the node status does not say what to set and where"; }
grep -q "native HTTP scope: none (no service address is set)" "$work/out.txt" || fail "the native HTTP scope is not empty"
echo "no node settings: $(grep -c . "$work/net.txt") network calls logged, none off loopback"

# 2. A node that reports an id, no media boot address: no media server.
export ORX_VELT_NODE_LIBRARY="$(basename "$fake_node")" FAKE_NODE_ID=00aa11bb
export ORMIX_QUARN_BOOT_NODE=127.0.0.1:9 ORMIX_QUARN_ADDR_MANAGER=127.0.0.1:9
export ORMIX_QUARN_BUILD_TIME=150 ORMIX_QUARN_NETWORK_ID=60131
media_reply='"mediaReply":{[^}]*"started":false[^}]*"lastError":"server not started: ORMIX_MEDIA_BOOT_ADDR is not set'
run_logged 2 "\[media-server\] " "$media_reply"
off="$(outside "$work/net.txt")"
[ -z "$off" ] || { sed -n 1,20p <<<"$off"; fail "the program contacted a host nobody configured (above)"; }
grep -q "^SynthStartNode" "$work/calls.txt" || fail "the stand-in node was not started"
grep -q "^Start$" "$work/calls.txt" && fail "the media server was started without a boot address"
grep -q "\[media-server\] server not started: ORMIX_MEDIA_BOOT_ADDR is not set" "$work/out.txt" \
  || fail "the log does not say that the media boot address is missing"
grep -q "$media_reply" "$work/page.json" || { cat "$work/page.json"; fail "the media status does not say what to set"; }
echo "PASS"
