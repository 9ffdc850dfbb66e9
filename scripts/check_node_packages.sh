#!/usr/bin/env bash
# The node's packages alone (scripts/deps.sh --node, what scripts/devnet.sh
# installs) configure the default preset: with the pkg-config files of every
# other package of scripts/deps.sh hidden, the configure passes, leaves the
# desktop program out and says so, and the node programs are in the build.
# Configures into a temporary folder (some 15 s); installs nothing.
# Usage: scripts/check_node_packages.sh
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

node="$(bash "$root/scripts/deps.sh" --node --list)"
others="$(bash "$root/scripts/deps.sh" --list | grep -vxF -f <(printf '%s\n' "$node"))"
hidden=()
for p in $others; do
  while IFS= read -r f; do hidden+=("$(basename "$f")"); done < <(dpkg -L "$p" 2>/dev/null | grep '\.pc$')
done

# Every pkg-config file of the search path but the hidden ones.
mkdir -p "$work/pc"
IFS=: read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for d in "${pc_dirs[@]}"; do
  for f in "$d"/*.pc; do
    [ -e "$f" ] || continue
    n="$(basename "$f")"
    grep -qxF "$n" < <(printf '%s\n' "${hidden[@]}") && continue
    [ -e "$work/pc/$n" ] || ln -s "$f" "$work/pc/$n"
  done
done
[ ! -e "$work/pc/webkit2gtk-4.1.pc" ] || fail "webkit2gtk-4.1.pc is still visible"

# The default preset's cache settings, in a folder of its own.
if ! PKG_CONFIG_LIBDIR="$work/pc" cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DQC_ASSERTIONS=ON >"$work/configure.log" 2>&1; then
  tail -n 30 "$work/configure.log"
  fail "the default preset does not configure with the node's packages alone"
fi
grep -q "^-- orx-velt: not built, its libraries are missing: .*PkgConfig::GTK3" "$work/configure.log" \
  || { tail -n 30 "$work/configure.log"; fail "the configure does not say that the desktop program is left out"; }
for t in qcnode qcnode-sign; do
  ninja -C "$work/build" -t query "$t" >/dev/null 2>&1 || fail "the build has no target $t"
done
ninja -C "$work/build" -t query orx-velt >/dev/null 2>&1 && fail "the desktop program is in the build"
echo "PASS (hidden: ${hidden[*]})"
