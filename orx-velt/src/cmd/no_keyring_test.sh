#!/usr/bin/env bash
# The wallet through the command harness where no credential store answers:
# no D-Bus session bus (no DBUS_SESSION_BUS_ADDRESS, a runtime folder
# without a bus socket). Create, the imports, unlock and change-password do
# their work and answer ok; the event "wallet-notice" says that the password
# is not remembered (and names the backup of a replaced wallet); the right
# password unlocks, a wrong one does not; a short password is refused.
# Usage: no_keyring_test.sh ORX_VELT_CMD
set -uo pipefail
cmd="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/data"
chmod 700 "$work/run"
fail() { echo "FAIL: $*"; echo "--- last output"; cat "$work/out.txt"; exit 1; }
run() {
  env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" "$cmd" "$@" >"$work/out.txt" 2>"$work/err.txt"
  echo $? >"$work/rc.txt"
}
expect() {  # expect RC LINE-REGEX...
  local rc="$1"; shift
  [ "$(cat "$work/rc.txt")" = "$rc" ] || fail "exit status $(cat "$work/rc.txt"), wanted $rc"
  for re in "$@"; do grep -Eq -- "$re" "$work/out.txt" || fail "no line matching: $re"; done
}
words="abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"
unavailable='"passwordRemembered":false,"reason":"Couldn'"'"'t access platform secure storage: no D-Bus session bus is available \(no Secret Service\)"'

run wallet_import_mnemonic "{\"mnemonic\":\"$words\",\"password\":\"password-1\"}"
expect 0 '^event wallet-notice \{"command":"wallet_import_mnemonic","backupFile":null,"backupPath":null,'"$unavailable"'\}$' \
         '^ok "0x9858EfFD232B4033E47d90003D41EC34EcaEda94"$'
grep -q "automatic unlock is unavailable" "$work/err.txt" || fail "the store's failure is not logged"

# A second import replaces the wallet: the reply is ok and the notice names the backup.
run wallet_import_private_key '{"keyHex":"0x0000000000000000000000000000000000000000000000000000000000000001","password":"password-2"}'
expect 0 '^event wallet-notice \{"command":"wallet_import_private_key","backupFile":"wallet-encrypted\.[0-9]+\.bak\.json","backupPath":"[^"]+/wallet-encrypted\.[0-9]+\.bak\.json",'"$unavailable"'\}$' \
         '^ok "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"$'
backup="$(sed -n 's/.*"backupPath":"\([^"]*\)".*/\1/p' "$work/out.txt")"
[ -s "$backup" ] || fail "the named backup $backup is not there"

# A new process: the right password unlocks (ok), a wrong one does not.
run wallet_unlock '{"password":"password-2"}'
expect 0 '^event wallet-notice \{"command":"wallet_unlock",' '^ok "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"$'
run wallet_unlock '{"password":"password-1"}'
expect 1 '^error "Incorrect password\."$'
run wallet_try_auto_unlock
expect 0 '^ok null$'

run wallet_change_password '{"currentPassword":"password-2","newPassword":"password-3"}'
expect 0 '^event wallet-notice \{"command":"wallet_change_password",' '^ok null$'
run wallet_unlock '{"password":"password-3"}'
expect 0 '^ok "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"$'

run wallet_create '{"password":"password-4"}'
expect 0 '^event wallet-notice \{"command":"wallet_create","backupFile":"wallet-encrypted\.' '^ok \{"address":"0x[0-9a-fA-F]{40}","mnemonic":"[a-z]+( [a-z]+){11}"\}$'

# The native minimum is the screen's.
for pw in "" short 1234567; do
  run wallet_create "{\"password\":\"$pw\"}"
  expect 1 '^error "Password must be at least 8 characters\."$'
  run wallet_import_mnemonic "{\"mnemonic\":\"$words\",\"password\":\"$pw\"}"
  expect 1 '^error "Password must be at least 8 characters\."$'
done
echo PASS
