#!/usr/bin/env bash
# Checks of scripts/deps.sh against stand-ins of dpkg, id, sudo and apt-get
# (first on PATH; nothing is installed): the node's packages as a user who is
# not root are named with the apt line that installs them, and nothing runs;
# as root, another apt that holds the lock of the package lists and then
# dpkg's lock is waited for, and a failure that is not a held lock ends the
# run at once. Every wait is bounded.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

mkdir -p "$work/bin"
# dpkg -s NAME: installed when NAME is a line of $work/installed.
cat >"$work/bin/dpkg" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -s ] && grep -qxF -- "$2" "$STUB/installed"
EOF
cat >"$work/bin/id" <<'EOF'
#!/usr/bin/env bash
echo "$STUB_UID"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
"$@"
EOF
# apt-get as apt 2.6 behaves while another apt holds a lock (a file here):
# update refuses at once while the lists' lock is held; install waits for
# dpkg's lock for DPkg::Lock::Timeout seconds, and refuses at once without
# that option. Every call is written to $STUB/calls.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$STUB/calls"
case " $* " in
  *" update "*)
    [ -e "$STUB/update-fails" ] && { echo "E: The repository 'x' does not have a Release file."; exit 100; }
    [ -e "$STUB/lists.lock" ] && { echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)"; exit 100; }
    exit 0 ;;
  *" install "*)
    timeout=0
    for a in "$@"; do case "$a" in DPkg::Lock::Timeout=*) timeout="${a#*=}" ;; esac; done
    for ((i = 0; i < timeout * 10; i++)); do [ -e "$STUB/dpkg.lock" ] || break; sleep 0.1; done
    [ -e "$STUB/dpkg.lock" ] && { echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1 (apt-get)"; exit 100; }
    exit 0 ;;
esac
exit 1
EOF
chmod +x "$work/bin/"*
export STUB="$work" PATH="$work/bin:$PATH" QC_APT_LOCK_WAIT=30
unset QC_APT_LOG QC_EXTRA_PKGS

# Every package but three of the node's is installed.
node_pkgs="$(bash "$here/deps.sh" --node --list)"
[ "$(grep -c . <<<"$node_pkgs")" -gt 10 ] || fail "the node's package list was not read from deps.sh"
grep -vxF -e libleveldb-dev -e cmake -e jq <<<"$node_pkgs" >"$work/installed"

# Not root: the missing ones are named with their apt line; apt-get is not run.
: >"$work/calls"
out="$(STUB_UID=1000 bash "$here/deps.sh" --node 2>&1)"
rc=$?
[ "$rc" -eq 1 ] || fail "not root, with packages missing: exit code $rc, not 1"
grep -q "missing 3 packages: cmake libleveldb-dev jq$" <<<"$out" || fail "the missing packages are not named: $out"
grep -qx "  sudo apt-get install --no-install-recommends cmake libleveldb-dev jq" <<<"$out" || fail "no apt line: $out"
[ ! -s "$work/calls" ] || fail "apt-get ran for a user who is not root: $(cat "$work/calls")"

# Everything there: nothing to do.
printf '%s\n' "$node_pkgs" >"$work/installed"
out="$(STUB_UID=1000 bash "$here/deps.sh" --node 2>&1)" || fail "with every package there: $out"
grep -q "^deps: all [0-9]* packages present$" <<<"$out" || fail "with every package there it says: $out"

# Root, while another apt updates its lists for 2 s and then installs for
# 2 s more: the update and the install wait for it and then go through.
grep -vxF jq <<<"$node_pkgs" >"$work/installed"
: >"$work/calls"
touch "$work/lists.lock"
( sleep 2; touch "$work/dpkg.lock"; rm -f "$work/lists.lock"; sleep 2; rm -f "$work/dpkg.lock" ) &
holder=$!
t0=$(date +%s)
out="$(STUB_UID=0 bash "$here/deps.sh" --node 2>&1)"
rc=$?
took=$(( $(date +%s) - t0 ))
wait "$holder"
[ "$rc" -eq 0 ] || fail "with another apt holding the locks for 4 s: exit code $rc: $out"
grep -q "waiting for it" <<<"$out" || fail "no word of the wait: $out"
grep -q "^install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=[0-9]* jq$" "$work/calls" \
  || fail "jq was not installed: $(cat "$work/calls")"
[ "$took" -ge 3 ] || fail "the run took $took s, less than the other apt held its locks"

# A failure that is not a held lock ends the run at once: one update, no
# install (counted in calls, which the machine's load does not change).
rm -f "$work/lists.lock" "$work/dpkg.lock"
touch "$work/update-fails"
: >"$work/calls"
out="$(STUB_UID=0 bash "$here/deps.sh" --node 2>&1)"
rc=$?
[ "$rc" -ne 0 ] || fail "a failed update passed: $out"
grep -q "does not have a Release file" <<<"$out" || fail "the update's error is not shown: $out"
[ "$(cat "$work/calls")" = "update -qq" ] || fail "a failed update was tried again or went on: $(cat "$work/calls")"

if [ "$fails" -eq 0 ]; then echo "PASS"; exit 0; fi
exit 1
