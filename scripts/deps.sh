#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: packages already installed are skipped; apt-get update runs only
# when something is missing. apt's output goes to $QC_APT_LOG when that is set
# (scripts/test.sh: build/logs/apt.log); its end is shown when apt fails.
#
# Usage: scripts/deps.sh [--node] [--list]
#   (none)   every package (not root: through sudo)
#   --node   only those that building and running the node programs need
#            (scripts/devnet.sh); not root: names the missing ones and the
#            apt line that installs them, and exits 1
#   --list   prints the packages, one a line, and installs nothing
# Another apt that holds its lock is waited for, at most QC_APT_LOCK_WAIT
# seconds (default 600).
set -euo pipefail

mode=all
list=0
for arg in "$@"; do
  case "$arg" in
    --node) mode=node ;;
    --list) list=1 ;;
    *) echo "usage: scripts/deps.sh [--node] [--list]" >&2; exit 2 ;;
  esac
done

# The node programs (qcnode, qcnode-sign): the compilers and build tools, the
# libraries the default preset's configure and the node's build need, and
# curl and jq for its RPC (the README's worked example).
NODE_PKGS=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libleveldb-dev libsnappy-dev
  libsecp256k1-dev libb2-dev libgmp-dev libssl-dev libsodium-dev
  zlib1g-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libboost-dev
  libcurl4-openssl-dev
  libmpfr-dev
  libdw-dev
)
NODE_PKGS+=(lld)   # fast linker (CMake uses it when present)
NODE_PKGS+=(libminiupnpc-dev)   # UPnP IGD client of the gateway port mapping
NODE_PKGS+=(libgoogle-perftools-dev)   # heap profiler behind the RPC route "/pprof", CPU profiler of the runner
NODE_PKGS+=(curl jq)   # the README's worked RPC example, which a test runs as written
NODE_PKGS+=(libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc)   # the exchange-service client (gRPC)

# Everything else: the desktop program, the web UI and the tests' tools.
PKGS=("${NODE_PKGS[@]}" git libargon2-dev libbz2-dev libzstd-dev liblzma-dev libsecret-1-dev)
# Later additions append here; keep one package a word.
# The web UI is built and tested with Debian 12's own nodejs (18.x) and npm (9.x).
PKGS+=(nodejs chromium)   # web UI build and its headless browser checks
PKGS+=(libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev)   # desktop window, web view, embedded UI
PKGS+=(xvfb xauth x11-apps)   # the desktop program's checks on a virtual display (xwd screenshots)
PKGS+=(libxtst-dev)   # their clicks and keys (XTest)
PKGS+=(strace)   # the desktop program's network log in its checks on a virtual display
PKGS+=(openssl ca-certificates)   # the certificate of their service stand-ins, and the trust file it lies over
# The checks on a virtual display run a session bus of their own (dbus-daemon);
# dbus-x11 and at-spi2-core, which many desktops have, are what start a bus
# and an accessibility bus for a program that finds none: installed, so the
# checks run where they would start them.
PKGS+=(dbus-daemon dbus-x11 at-spi2-core)
# Debian ships npm as its own package; a nodejs from elsewhere that brings its
# own npm is kept (Debian's npm would clash with its files).
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
PKGS+=(miniupnpd miniupnpd-nftables nftables iproute2)   # the test router of the port mapping and the firewall between two peers, in namespaces
PKGS+=(python3)   # scripts/check_layers.py, the ctest entry qc/layers
PKGS+=(clang)   # scripts/check_headers.sh, the ctest entry qc/headers
PKGS+=(${QC_EXTRA_PKGS:-})

if [ "$mode" = node ]; then PKGS=("${NODE_PKGS[@]}" ${QC_EXTRA_PKGS:-}); fi
if [ "$list" = 1 ]; then
  printf '%s\n' "${PKGS[@]}"
  exit 0
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PKGS[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if [ "$mode" = node ]; then
    echo "deps: missing ${#missing[@]} packages: ${missing[*]}" >&2
    echo "deps: install them as root, then run this again:" >&2
    echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_run() {
  if [ -n "${QC_APT_LOG:-}" ]; then
    mkdir -p "$(dirname "$QC_APT_LOG")"
    if ! "$@" >>"$QC_APT_LOG" 2>&1; then
      echo "deps: '$*' failed; the end of $QC_APT_LOG:" >&2
      tail -n 30 "$QC_APT_LOG" >&2
      return 1
    fi
  else
    "$@"
  fi
}
[ -n "${QC_APT_LOG:-}" ] && echo "deps: apt's output goes to $QC_APT_LOG"
lock_wait="${QC_APT_LOCK_WAIT:-600}"
# apt-get install waits for the lock of another apt (dpkg's) by itself when
# told how long; apt-get update does not wait for the lock of the package
# lists, so a refusal for that lock is tried again until the same deadline.
update_log="$(mktemp)"
trap 'rm -f "$update_log"' EXIT
deadline=$(( $(date +%s) + lock_wait ))
told=0
until $SUDO apt-get update -qq >"$update_log" 2>&1; do
  if ! grep -q 'Could not get lock' "$update_log" || [ "$(date +%s)" -ge "$deadline" ]; then
    [ -n "${QC_APT_LOG:-}" ] && cat "$update_log" >>"$QC_APT_LOG"
    echo "deps: '$SUDO apt-get update -qq' failed:" >&2
    tail -n 30 "$update_log" >&2
    exit 1
  fi
  if [ "$told" = 0 ]; then
    echo "deps: another apt holds the lock of the package lists; waiting for it (at most $lock_wait s)"
    told=1
  fi
  sleep 2
done
if [ -n "${QC_APT_LOG:-}" ]; then cat "$update_log" >>"$QC_APT_LOG"; else cat "$update_log"; fi
left=$(( deadline - $(date +%s) ))
(( left > 0 )) || left=1
apt_run $SUDO apt-get install -y -qq --no-install-recommends -o "DPkg::Lock::Timeout=$left" "${missing[@]}"
echo "deps: installed ${#missing[@]} packages"
