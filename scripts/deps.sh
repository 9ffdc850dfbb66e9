#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: packages already installed are skipped; apt-get update runs only
# when something is missing.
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
PKGS+=(nodejs chromium)   # web UI build and its headless browser checks
PKGS+=(libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev)   # desktop window, web view, embedded UI
PKGS+=(xvfb xauth x11-apps)   # the desktop program's checks on a virtual display (xwd screenshots)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)   # separate package where nodejs does not ship npm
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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
