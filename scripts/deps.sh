#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: packages already installed are skipped; apt-get update runs only
# when something is missing. apt's output goes to $QC_APT_LOG when that is set
# (scripts/test.sh: build/logs/apt.log); its end is shown when apt fails.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libleveldb-dev libsnappy-dev
  libsecp256k1-dev libb2-dev libgmp-dev libssl-dev libsodium-dev libargon2-dev
  zlib1g-dev libbz2-dev libzstd-dev liblzma-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libboost-dev
  libcurl4-openssl-dev
  libmpfr-dev
  libdw-dev
  libsecret-1-dev
)
# Later additions append here; keep one package a word.
# The web UI is built and tested with Debian 12's own nodejs (18.x) and npm (9.x).
PKGS+=(nodejs chromium)   # web UI build and its headless browser checks
PKGS+=(libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev)   # desktop window, web view, embedded UI
PKGS+=(xvfb xauth x11-apps)   # the desktop program's checks on a virtual display (xwd screenshots)
PKGS+=(strace)   # the desktop program's network log in its checks on a virtual display
# Debian ships npm as its own package; a nodejs from elsewhere that brings its
# own npm is kept (Debian's npm would clash with its files).
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
PKGS+=(lld)   # fast linker (CMake uses it when present)
PKGS+=(libminiupnpc-dev)   # UPnP IGD client of the gateway port mapping
PKGS+=(miniupnpd miniupnpd-nftables nftables iproute2)   # the test router of the port mapping, in namespaces
PKGS+=(libgoogle-perftools-dev)   # heap profiler behind the RPC route "/pprof", CPU profiler of the runner
PKGS+=(curl jq)   # the README's worked RPC example, which a test runs as written
PKGS+=(libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc)   # the exchange-service client (gRPC)
PKGS+=(python3)   # scripts/check_layers.py, the ctest entry qc/layers
PKGS+=(clang)   # scripts/check_headers.sh, the ctest entry qc/headers
PKGS+=(${QC_EXTRA_PKGS:-})

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PKGS[@]} packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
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
apt_run $SUDO apt-get update -qq
apt_run $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "deps: installed ${#missing[@]} packages"
