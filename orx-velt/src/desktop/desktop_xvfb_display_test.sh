#!/usr/bin/env bash
# The checks' virtual display (xvfb_session.sh) answers each of the clients
# that come one after another, each the only one, also once its socket file
# in /tmp/.X11-unix is gone, as when a check of another network namespace
# with the same display number ends. The check runs in a mount namespace of
# its own with a /tmp/.X11-unix of its own, so the file it removes is its
# display's; it is skipped (77) where no mount namespace can be made.
# Usage: desktop_xvfb_display_test.sh
set -uo pipefail

if [ "${VELT_DISPLAY_CHECK_OWN_X11_DIR:-}" != 1 ]; then
  unshare --mount true 2>/dev/null || { echo "SKIP: no mount namespace of its own (unshare --mount)"; exit 77; }
  mkdir -p /tmp/.X11-unix
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --mount bash -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && VELT_DISPLAY_CHECK_OWN_X11_DIR=1 exec "$0"' "$0"
fi

. "$(dirname "$0")/xvfb_session.sh"
command -v xwd >/dev/null 2>&1 || fail "xwd missing (x11-apps)"

# One client: a screenshot of the root window, answered within 10 s.
client() { timeout 10 xwd -root -silent -display "$disp" >/dev/null 2>"$work/client.txt"; }

client || { cat "$work/client.txt"; fail "the display does not answer its first client"; }
socket_file="/tmp/.X11-unix/X${disp#:}"
[ -S "$socket_file" ] || fail "the display has no socket file $socket_file"
rm -f "$socket_file"
for i in 1 2 3; do
  client || { cat "$work/client.txt"; fail "client $i after the socket file was removed got no answer within 10 s"; }
done
echo "PASS"
