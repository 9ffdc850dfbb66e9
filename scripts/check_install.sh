#!/usr/bin/env bash
# `cmake --install` of a build into a temporary prefix (and of its component
# node alone: the two node programs), and the installed
# programs run from there: no installed program or library has a run path
# into the build or the source tree, and each finds its shared libraries; a
# C program built against the installed <qcnode.h> and -lqcnode calls the
# library; qcnode-sign makes and reads a key file; the stand-in manager
# listens; `qcnode -devnet` answers on its RPC port and stops on SIGTERM;
# and, where the desktop program is built and Xvfb is there, the installed
# orx-velt (started through bin/orx-velt) shows its embedded UI, loads the
# installed node library from its resources and runs the node against the
# installed stand-in manager until the node's RPC answers. Everything talks
# to 127.0.0.1 only; every wait is bounded.
# Usage: scripts/check_install.sh BUILD_DIR
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
prefix="$work/prefix"
manager="" node=""
# shellcheck disable=SC2086
trap 'kill $manager $node 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
hello() { curl -s -m 2 "http://127.0.0.1:$1/hello" 2>/dev/null; }
t0=$(date +%s)

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install failed"; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
bin="$prefix/$(cached CMAKE_INSTALL_BINDIR)" lib="$prefix/$(cached CMAKE_INSTALL_LIBDIR)"
include="$prefix/$(cached CMAKE_INSTALL_INCLUDEDIR)"
for f in "$bin/qcnode" "$bin/qcnode-sign" "$bin/qcnode-standin-manager" "$lib/libqcnode.so" "$include/qcnode.h"; do
  [ -e "$f" ] || fail "not installed: $f"
done
# The node's programs alone (component node, what scripts/devnet.sh builds).
cmake --install "$build" --prefix "$work/node-only" --component node >"$work/node-only.log" 2>&1 \
  || { cat "$work/node-only.log"; fail "cmake --install --component node failed"; }
got="$(cd "$work/node-only" && find . -type f | sort | tr '\n' ' ')"
[ "$got" = "./$(cached CMAKE_INSTALL_BINDIR)/qcnode ./$(cached CMAKE_INSTALL_BINDIR)/qcnode-sign " ] \
  || fail "the component node installs: $got"
# The README's install commands as a user pastes them, from the clone's root
# into a plain bash, with a home of the check's own (they install into
# ~/.local): only for the build they name.
if [ "$build" = "$root/build/default" ]; then
  blocks="$(sed -n '/^## Installing$/,/^## /{/^    cmake --install /s/^    //p}' "$root/README.md")"
  [ "$(printf '%s\n' "$blocks" | grep -c .)" -ge 2 ] || fail "README.md's Installing section shows no two install commands"
  while IFS= read -r line; do
    (cd "$root" && HOME="$work/home" bash --noprofile --norc -c "$line") >"$work/readme-install.log" 2>&1 \
      || { cat "$work/readme-install.log"; fail "README.md's '$line' failed"; }
    case "$line" in
      *"--component node"*)
        got="$(cd "$work/home/.local" && find . -type f | sort | tr '\n' ' ')"
        [ "$got" = "./$(cached CMAKE_INSTALL_BINDIR)/qcnode ./$(cached CMAKE_INSTALL_BINDIR)/qcnode-sign " ] \
          || fail "README.md's '$line' installed: $got" ;;
      *)
        for f in bin/qcnode bin/qcnode-standin-manager "$(cached CMAKE_INSTALL_LIBDIR)/libqcnode.so" include/qcnode.h; do
          [ -e "$work/home/.local/$f" ] || fail "README.md's '$line' did not install $f"
        done ;;
    esac
  done <<<"$blocks"
  echo "README.md's install commands ran as pasted"
fi
desktop=0
if grep -q '^VELT_HAVE_UI_ASSETS:INTERNAL=ON$' "$build/CMakeCache.txt"; then
  desktop=1
  [ "$(readlink -f "$bin/orx-velt")" = "$lib/orx-velt/orx-velt" ] || fail "bin/orx-velt does not lead to $lib/orx-velt/orx-velt"
  [ "$(readlink -f "$lib/orx-velt/resources/native/libqcnode.so")" = "$lib/libqcnode.so" ] \
    || fail "the desktop program's resources do not lead to the installed libqcnode.so"
fi

# Run paths and shared libraries.
elves=("$bin/qcnode" "$bin/qcnode-sign" "$bin/qcnode-standin-manager" "$lib/libqcnode.so")
[ "$desktop" = 1 ] && elves+=("$lib/orx-velt/orx-velt")
for f in "${elves[@]}"; do
  paths="$(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"
  case "$paths" in *"$build"* | *"$root"*) fail "$f has a run path into the tree: $paths" ;; esac
  missing="$(ldd "$f" | grep 'not found')"
  [ -z "$missing" ] || fail "$f does not find: $missing"
done

# The library through its installed header, before any start.
cat >"$work/host.c" <<'EOF'
#include <qcnode.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  char buf[80];
  char* err = SynthLastError();
  if (GetNodeState() != -1 || GetNodeID(buf, sizeof buf) != 0 || GetNetworktime(buf, 4) != 0 || err != NULL) {
    free(err);
    puts("a library without a node answered as if it had one");
    return 1;
  }
  SetRpcPort(9600);
  CloseQuarnChain();
  puts("exports answered");
  return 0;
}
EOF
cc -std=c11 -Wall -Wextra -Werror -I"$include" "$work/host.c" -L"$lib" -lqcnode -Wl,-rpath,"$lib" -o "$work/host" \
  >"$work/cc.txt" 2>&1 || { cat "$work/cc.txt"; fail "a C program does not build against the installed qcnode.h and -lqcnode"; }
out="$(timeout 60 "$work/host" 2>&1)" || fail "the C program against the installed library: $out"
grep -q '^exports answered$' <<<"$out" || fail "the C program against the installed library: $out"

# qcnode-sign: a new key file, then its public fields.
printf 'pw-1\n' >"$work/pass"
made="$(timeout 60 "$bin/qcnode-sign" -newaccount -keyfile "$work/acct.keystore" -passfile "$work/pass" 2>&1)" \
  || fail "qcnode-sign -newaccount: $made"
account="$(grep -o '"Account": *"[^"]*"' <<<"$made" | cut -d'"' -f4)"
[ -n "$account" ] || fail "qcnode-sign -newaccount printed no account: $made"
shown="$(timeout 60 "$bin/qcnode-sign" -keyfile "$work/acct.keystore" -passfile "$work/pass" -public 2>&1)" \
  || fail "qcnode-sign -public: $shown"
grep -q "\"Account\": *\"$account\"" <<<"$shown" || fail "qcnode-sign -public shows another account: $shown"

# The stand-in manager (the desktop program's node below is admitted by it).
"$bin/qcnode-standin-manager" -port 0 -networkid -1 -admission allow >"$work/manager.txt" 2>&1 &
manager=$!
for _ in $(seq 1 100); do grep -q '^listening on ' "$work/manager.txt" 2>/dev/null && break; sleep 0.1; done
manager_addr="$(sed -n 's/^listening on //p' "$work/manager.txt")"
[ -n "$manager_addr" ] || { cat "$work/manager.txt"; fail "the installed stand-in manager does not listen"; }

# qcnode -devnet from the prefix, in a folder of its own.
mkdir -p "$work/devnet"
port="$(free_port)"
(cd "$work/devnet" && exec "$bin/qcnode" -devnet -rpcport "$port") >"$work/devnet.txt" 2>&1 &
node=$!
for _ in $(seq 1 360); do
  [ "$(hello "$port")" = "Welcome to Quarn" ] && break
  kill -0 "$node" 2>/dev/null || { tail -n 20 "$work/devnet.txt"; fail "the installed qcnode -devnet ended"; }
  sleep 0.5
done
[ "$(hello "$port")" = "Welcome to Quarn" ] || { tail -n 20 "$work/devnet.txt"; fail "the installed qcnode -devnet's RPC did not answer within 180 s"; }
echo "the installed qcnode -devnet answered on 127.0.0.1:$port after $(( $(date +%s) - t0 )) s of the check"
kill -TERM "$node"
for _ in $(seq 1 300); do kill -0 "$node" 2>/dev/null || break; sleep 0.1; done
kill -0 "$node" 2>/dev/null && fail "the installed qcnode did not stop within 30 s of SIGTERM"
wait "$node" || fail "the installed qcnode ended with $? after SIGTERM"
node=""

if [ "$desktop" = 0 ]; then
  echo "PASS (the desktop program is not built here; the node's programs only, $(( $(date +%s) - t0 )) s)"
  exit 0
fi

# The installed desktop program on a virtual display (its own folders, every
# other host behind a proxy where nothing answers).
(
  . "$root/orx-velt/src/desktop/xvfb_session.sh"
  rpc_port="$(free_port)" boot_port="$(free_port)" dead_port="$(free_port)"
  export ORMIX_QUARN_ADDR_MANAGER="$manager_addr" ORMIX_QUARN_DATA_PATH="$work/node"
  export ORMIX_QUARN_RPC_PORT="$rpc_port" ORMIX_QUARN_BOOT_NODE="127.0.0.1:$boot_port"
  export ORMIX_QUARN_CHARGE_URL="http://127.0.0.1:$dead_port/charge" ORMIX_MEDIA_BOOT_ADDR="127.0.0.1:$boot_port"
  export ORMIX_QUARN_BUILD_TIME=150 ORMIX_QUARN_NETWORK_ID=60131
  unset ORX_VELT_NODE_LIBRARY
  "$bin/orx-velt" >"$work/out.txt" 2>&1 &
  app=$!
  pids+=("$app")
  wait_for_home_page "$app"
  for _ in $(seq 1 360); do
    [ "$(hello "$rpc_port")" = "Welcome to Quarn" ] && break
    kill -0 "$app" 2>/dev/null || fail "the installed orx-velt ended while its node started"
    sleep 0.5
  done
  grep -q "\[quarn-node\] loaded $lib/orx-velt/resources/native/libqcnode.so$" "$work/out.txt" \
    || fail "the installed orx-velt did not load the node library from its resources"
  [ "$(hello "$rpc_port")" = "Welcome to Quarn" ] || fail "the node of the installed orx-velt did not answer within 180 s"
  kill -TERM "$app"
  for _ in $(seq 1 600); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "the installed orx-velt did not exit within 60 s of SIGTERM"
  wait "$app" || fail "the installed orx-velt exited with $?"
  echo "the installed orx-velt showed its UI and ran its node from $lib/libqcnode.so"
)
rc=$?
if [ "$rc" -eq 77 ]; then
  echo "PASS (no Xvfb: the installed desktop program was not started; $(( $(date +%s) - t0 )) s)"
  exit 0
fi
[ "$rc" -eq 0 ] || exit "$rc"
echo "PASS ($(( $(date +%s) - t0 )) s)"
