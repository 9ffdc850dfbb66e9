#!/usr/bin/env bash
# The desktop program on a virtual display: it opens its window with the
# embedded UI (a screenshot with content, the UI's home screen in the page
# behind the notice that no service address is set),
# stays on the embedded origin when the page tries to leave it, runs with a
# clean argument list, keeps what is typed at once after the click that
# opens the sign-in dialog (the keys land in its first field, with the
# dialog's showing held back 300 ms, as on a busy machine, or not) and gives the
# focus back to the button when the dialog closes, keeps the focus inside
# each dialog it opens without a service on Shift+Tab, hands a second start's
# "ormix://" link to the running copy (whose page receives the deep-link event), keeps its log
# files under the size limit and, at exit, shuts the media server down before
# it closes the node.
# With VELT_TEST_SIGNED_IN=1 it then starts the program again against
# stand-ins of the service on loopback (STANDINS, run with node, serving the
# UI build UI_DIST's images), signs a user in through the sign-in dialog and
# keeps the focus inside each menu, the Messages panel, the dialogs pages
# open and the narrow window's drawer on Shift+Tab; the keys typed at once
# into Edit Profile and Connect Wallet land as typed once they showed, and
# those typed into Join Club and the Post as typed once they loaded.
# Usage: desktop_xvfb_test.sh ORX_VELT FAKE_QCNODE FAKE_AVRELAY XWD_CHECK XINPUT [STANDINS UI_DIST]
set -uo pipefail
exe="$1" fake_node="$2" fake_media="$3" xwd_check="$4" xinput="$5" standins="${6:-}" ui_dist="${7:-}"

. "$(dirname "$0")/xvfb_session.sh"
command -v xwd >/dev/null 2>&1 || fail "xwd missing (x11-apps)"

# The program with its resources: the stand-in node and media libraries.
cp "$exe" "$work/app/orx-velt"
# The node stand-in keeps its own name (only the real node library is
# libqcnode.so); the program is pointed at it through its test setting.
cp "$fake_node" "$work/app/resources/native/$(basename "$fake_node")"
export ORX_VELT_NODE_LIBRARY="$(basename "$fake_node")"
cp "$fake_media" "$work/app/resources/native/libavrelay-hub.so"

export ORMIX_QUARN_DATA_PATH="$work/node" ORMIX_QUARN_BUILD_TIME=150 ORMIX_QUARN_NETWORK_ID=60131
# The stand-ins contact nobody; the addresses only have to be set.
export ORMIX_QUARN_BOOT_NODE=127.0.0.1:9 ORMIX_QUARN_ADDR_MANAGER=127.0.0.1:9 ORMIX_MEDIA_BOOT_ADDR=127.0.0.1:9
export ORX_VELT_NAVIGATION_PROBE="https://navigation-probe.example/away"
export ORX_VELT_PAGE_ERROR_PROBE="page error probe 7f3a"
# The system's URL handler, recording what the program hands it.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$work/opened.txt" >"$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
export FAKE_NODE_ID=00aa11bb FAKE_CALL_LOG="$work/calls.txt"

# First start, with a flag the node library would not know, and each
# dialog's showing held back 300 ms after its opening (the window's setting
# for checks): the keys typed at once after a click come before the dialog,
# as on a busy machine, and must still reach it in their order.
# VELT_TEST_DIALOG_HOLD=none starts it without the hold (the keys typed at
# once meet a dialog shown at once).
if [ "${VELT_TEST_DIALOG_HOLD:-}" = none ]; then unset ORX_VELT_DIALOG_HOLD_MS; else export ORX_VELT_DIALOG_HOLD_MS=300; fi
"$work/app/orx-velt" --unknown-flag >"$work/out.txt" 2>&1 &
app=$!
pids+=($app)

# The page: the UI's home screen from the embedded origin, with the bridge.
wait_for_home_page "$app"
# No service address is set: the page says so, and the home screen with its
# new-releases row stays mounted behind the notice. The first report may be
# taken before the page's first calls failed, so the notice is waited for.
wait_until 60 grep -q '"no-service"' "$work/page.json" || { cat "$work/page.json"; fail "the page does not say that no service address is set"; }
grep -q '"new-releases"' "$work/page.json" || { cat "$work/page.json"; fail "the home screen lacks its new-releases row"; }
grep -q '"cspBlocksEval":true' "$work/page.json" || fail "the page runs without its content security policy"
# The window drawn: a screenshot with content (taken again until it has some).
drawn() { xwd -root -silent -display "$disp" >"$work/shot.xwd" && "$xwd_check" "$work/shot.xwd" >/dev/null; }
wait_until 60 drawn || fail "the screenshot is blank or could not be taken"
echo "screenshot: $("$xwd_check" "$work/shot.xwd")"
[ -n "${ORX_VELT_SHOT_OUT:-}" ] && cp "$work/shot.xwd" "$ORX_VELT_SHOT_OUT"

# Keys typed at once after a click: the click on "Sign In" (the first in the
# window) opens the sign-in dialog, 300 ms later, and the keys right after it
# land in its first field, none at the button; Escape closes the dialog and
# gives the focus back to the button. The page's report names the buttons'
# places (the window lies at the origin of the display, which has no window
# manager) and the focused field.
focused_is() { wait_until 60 grep -qF "\"focused\":$1" "$work/page.json"; }
# Where the button NAME's middle lies ("X Y"), when the page has one;
# link_at the same for the link to HREF in the window.
place_of() { # FIELD VALUE
  grep -o "\"$1\":\"$2\",\"x\":[0-9]*,\"y\":[0-9]*" "$work/page.json" | sed -n '1{s/.*"x":\([0-9]*\),"y":\([0-9]*\)/\1 \2/;p}'
}
button_at() { place_of name "$1"; }
link_at() { place_of href "$1"; }
at="$(button_at "Sign In")"
[ -n "$at" ] || { cat "$work/page.json"; fail "the page reports no Sign In button"; }
# shellcheck disable=SC2086
"$xinput" click $at type typed-at-once || fail "the clicks and keys could not be sent"
focused_is '{"label":"Email address","value":"typed-at-once"}' ||
  fail "the keys typed after the click did not all land in the sign-in field: $(grep -o '"focused":[^}]*}' "$work/page.json")"
"$xinput" key Escape || fail "the key could not be sent"
focused_is '{"label":"Sign In","value":""}' ||
  fail "closing the sign-in dialog left the focus elsewhere than on its button: $(grep -o '"focused":[^}]*}' "$work/page.json")"

# Shift+Tab stays inside each dialog that opens without a service: the
# sign-in dialog (from the header) and the footer's Contact, Privacy Policy
# and Terms of Service (the menus and the other dialogs need a signed-in
# user or a narrow window). The web view reports Shift+Tab differently from
# Tab (the key "Unidentified", the code "Tab"). A click opens the dialog and
# the keys right after it, Shift+Tab (the keysym ISO_Left_Tab, the Tab key
# with Shift) enough times to go round and Escape, reach it in that order;
# the page's trail of keys and focus ("N|key|KEY|CODE|shift",
# "N|focus|DIALOG|LABEL") then shows where each went.
trail_after() {
  grep -o '"trail":\[[^]]*\]' "$work/page.json" | grep -o '"[0-9]*|[^"]*"' | tr -d '"' | awk -F'|' -v n="$1" '$1 > n'
}
# Where the button NAME lies once two reports in a row give it the same place
# (a page still scrolling, or laid out again, moves it between reports, and
# a click at the older place misses it); at most 10 reports. settled_at link
# HREF the same for a link.
settled_at() { # button NAME | link HREF
  local a b n
  n="$(report_number)"
  b="$("$1_at" "$2")"
  for _ in $(seq 1 10); do
    a="$b"
    report_after "$n" || break
    n="$(report_number)"
    b="$("$1_at" "$2")"
    [ -n "$b" ] && [ "$a" = "$b" ] && break
  done
  echo "$b"
}
settled_button_at() { settled_at button "$1"; }
# A focus in the trail after the entry FROM and an Escape.
escaped() { grep -q '|focus|' <<<"$(trail_after "$1" | sed -n '/|key|Escape|/,$p')"; }
# A click on OPENER, PRESSES Shift+Tab and Escape; every focus from the
# opening of DIALOG to the Escape is inside it, it visits at least MIN
# controls (and, with more than one, one again: the focus went round), and
# Escape gives the focus back to the opener.
shift_tab_round() { # OPENER DIALOG PRESSES MIN
  local at from keys=() seen
  at="$(settled_button_at "$1")"
  [ -n "$at" ] || { cat "$work/page.json"; fail "the page reports no $1 button"; }
  from="$(trail_after 0 | tail -1 | cut -d'|' -f1)"
  for _ in $(seq 1 "$3"); do keys+=(key ISO_Left_Tab); done
  # shellcheck disable=SC2086
  "$xinput" click $at "${keys[@]}" key Escape || fail "the clicks and keys could not be sent"
  wait_until 60 escaped "$from"
  seen="$(trail_after "$from" | awk -F'|' -v d="$2" -v opener="$1" -v min="$4" -v presses="$3" '
    !open && $2 == "focus" && $3 == d { open = 1; seen[$4]++; n = 1; next }
    !open { next }
    $2 == "key" && $3 == "Escape" { ended = 1; next }
    ended { if ($2 == "focus" && !decided) { back = ($3 == "" && $4 == opener); decided = 1 } next }
    $2 == "key" && $4 == "Tab" && $5 == "shift" { keys++; how = $3; next }
    $2 == "focus" { if ($3 != d) out = out " " $4 " (in \"" $3 "\")"; else { moves++; if (seen[$4]++ == 0) n++ } }
    END {
      if (!open) print "the dialog did not open"
      else if (keys != presses) print "the page got " keys + 0 " of " presses " Shift+Tab"
      else if (out != "") print "Shift+Tab left the dialog for" out
      else if (n < min || (n > 1 && moves < n)) print "Shift+Tab visited " n " controls in " moves + 0 " moves"
      else if (!back) print "Escape did not give the focus back to " opener
      else print "ok key " how ", " n " controls" }')"
  case "$seen" in ok*) ;; *) fail "$2 dialog: $seen: $(trail_after "$from" | tr '\n' ' ')" ;; esac
  echo "Shift+Tab ($seen) stays inside the $2 dialog"
}
shift_tab_round "Sign In" "Sign in" 12 4
# The page tried to navigate the main window to another origin: the same
# document (still carrying its mark) stays on the embedded origin, two
# reports after the mark.
wait_until 60 grep -q '"probed":true' "$work/page.json" || { cat "$work/page.json"; fail "the main window left its page"; }
n="$(report_number)"
if ! report_after "$n" || ! report_after "$((n + 1))"; then cat "$work/page.json"; fail "the page reports no more after the navigation attempt"; fi
grep -q '"probed":true' "$work/page.json" || { cat "$work/page.json"; fail "the main window left its page"; }
grep -q '"url":"orx://localhost/' "$work/page.json" || { cat "$work/page.json"; fail "the main window left the embedded origin"; }
grep -q '"home"' "$work/page.json" || fail "the home screen is gone after the navigation attempt"
# The attempt came from a script the program ran for the page, which counts
# as the user's act: the URL goes to the system's handler instead.
wait_until 30 test -s "$work/opened.txt"
[ "$(cat "$work/opened.txt" 2>/dev/null)" = "$ORX_VELT_NAVIGATION_PROBE" ] || fail "the opener got: $(cat "$work/opened.txt" 2>/dev/null)"

# The footer, scrolled into the window (End at the header's button).
"$xinput" key End || fail "the key could not be sent"
in_window() { local at; at="$(button_at "$1")"; [ -n "$at" ] && [ "${at#* }" -gt 0 ] && [ "${at#* }" -lt 700 ]; }
wait_until 60 in_window "Terms of Service" || fail "End did not bring the footer into the window: $(button_at "Terms of Service")"
for d in Contact "Privacy Policy" "Terms of Service"; do shift_tab_round "$d" "$d" 3 1; done

# The node ran with a clean argument list.
wait_until 60 grep -q SynthStartNode "$work/calls.txt" 2>/dev/null
grep -q "^SynthStartNode argc=1$" "$work/calls.txt" || { cat "$work/calls.txt"; fail "the node saw the program's arguments"; }

# A second start hands its link over and ends; the page gets the link.
"$work/app/orx-velt" "ormix://launcher-test?from=second" >"$work/second.txt" 2>&1 &
second=$!
wait_until 60 ended "$second" || fail "the second start did not end"
wait "$second" || fail "the second start failed: $(cat "$work/second.txt")"
wait_until 60 grep -q '\[deeplink\] received launcher-test' "$work/out.txt"
grep -q '\[deeplink\] received launcher-test' "$work/out.txt" || fail "the page did not get the deep link"

# The desktop entry for the scheme.
grep -q "MimeType=x-scheme-handler/ormix;" "$XDG_DATA_HOME/applications/"*.desktop || fail "no desktop entry for ormix"

# Log files: the start line, under the size limit.
logdir="$(log_dir)"
grep -q "orx-velt starting: version=0.1.0 pid=$app" "$logdir/orx.log" || fail "no start line in orx.log"
# The page's errors reach the log files.
wait_until 60 grep -q "\[page\] console.error: $ORX_VELT_PAGE_ERROR_PROBE" "$logdir/orx.log" 2>/dev/null
grep -q "\[page\] console.error: $ORX_VELT_PAGE_ERROR_PROBE" "$logdir/orx.log" || fail "the page's console error did not reach orx.log"
# An Error's line has its name and message (WebKit's stack has only the frames) and then its stack.
wait_until 60 grep -q "\[page\] console.error: TypeError: $ORX_VELT_PAGE_ERROR_PROBE (stack: .*veltProbe" "$logdir/orx.log" 2>/dev/null
grep -q "\[page\] console.error: TypeError: $ORX_VELT_PAGE_ERROR_PROBE (stack: .*veltProbe" "$logdir/orx.log" ||
  fail "the page's Error reached orx.log without its message or stack: $(grep '\[page\]' "$logdir/orx.log" | tail -3)"

# The media server starts for the node's id.
wait_until 60 grep -q "^Start$" "$work/calls.txt" 2>/dev/null
grep -q "^Start$" "$work/calls.txt" || fail "the media server did not start"

# Exit: the media server's Shutdown, then the node's close, once each.
kill -TERM "$app"
wait_until 60 ended "$app" || { process_states "$app"; fail "the program did not exit"; }
grep -q "orx-velt exiting: shutting down media server + quarn node" "$logdir/orx.log" || fail "no exit line"
order="$(grep -E '^(Shutdown|SynthCloseNode)$' "$work/calls.txt" | tr '\n' ' ')"
[ "$order" = "Shutdown SynthCloseNode " ] || { cat "$work/calls.txt"; fail "exit order: $order"; }
for f in "$logdir"/*.log; do
  size=$(stat -c %s "$f")
  [ "$size" -le 41000 ] || fail "$f has $size bytes"
done
# No session bus or accessibility daemon started for the program outlives it
# (with no bus named, it names none to its libraries and they start none).
left="$(bus_daemons)"
[ -z "$left" ] || fail "daemons started for the program outlive it: $(echo $left)"
if [ "$bus_none_named" = 1 ]; then
  grep -q "no D-Bus session bus was found: none is started" "$logdir/orx.log" || fail "the log does not say that no session bus was found"
fi

# Signed in. The menus, the Messages panel and the chat appear only for a
# signed-in user, which needs the service: its stand-ins
# (orx-velt/ui/e2e/serve-standins.mjs, on loopback, over TLS with a
# certificate made here) write the program's settings file, and the program
# starts again in a mount namespace of its own, where that certificate lies
# over the system's trust file (the web view and the native HTTP client
# trust it and nothing else). The user signs in through the sign-in dialog,
# typed by XTest, and goes where a user goes, by clicks and keys: the
# header's menus, the Messages panel and, in its chat with a friend, the
# emoji and reaction menus; the library's game menu; the administration's
# game and developer request menus (the user is an administrator there); the
# dialogs the profile and wallet pages open, and the drawer of a window made
# narrow.
# Some 75 s, so only in one variant.
signed_in_skip() { echo "SKIP (signed in): $*: the menus and the Messages panel are not checked"; }
# A click on the button NAME (or with link, the link to HREF) once its place
# is settled, and the xinput ACTIONS after it.
click_settled() { # button NAME | link HREF, ACTIONS...
  local at
  at="$(settled_at "$1" "$2")"
  [ -n "$at" ] || { cat "$work/page.json"; fail "the window shows no $1 $2"; }
  # shellcheck disable=SC2086
  "$xinput" click $at "${@:3}" || fail "the clicks and keys could not be sent"
}
# Waits (up to 60 s) for the page to report the button NAME.
has_button() { [ -n "$(button_at "$1")" ]; }
wait_button() {
  wait_until 60 has_button "$1" && return 0
  cat "$work/page.json"
  fail "the page reports no $1 button"
}
# A click on OPENER opens the menu MENU, inside the dialog WITHIN ("" for
# none), with the focus on its first item (a click that a page laid out
# anew meanwhile sent elsewhere is made again, at most twice, once the menu
# has not opened within 20 s); then Shift+Tab, Tab and Tab. The
# menu closes on Tab and Shift+Tab and the focus goes on from its button:
# Shift+Tab puts it on OPENER, then on the control before it; Tab brings it
# back to OPENER, and the next Tab goes on to another control, not into the
# menu (closed); every focus after the opening is inside WITHIN. (The trail
# has a focus only where it moves to another element: rows of a table have
# buttons of the same name.)
tabbed_thrice() { trail_after "$1" | awk -F'|' '$2 == "key" && $4 == "Tab" { k++ } k == 3 && $2 == "focus" { f = 1 } END { exit !f }'; }
# A focus in the menu MENU in the trail after the entry FROM.
menu_focused() { trail_after "$1" | awk -F'|' -v menu="$2" '$2 == "focus" && $3 == menu { f = 1 } END { exit !f }'; }
menu_shift_tab_round() { # OPENER MENU WITHIN
  local from seen
  from="$(trail_after 0 | tail -1 | cut -d'|' -f1)"
  for _ in 1 2 3; do
    click_settled button "$1"
    wait_until 20 menu_focused "$from" "$2" && break
  done
  "$xinput" key ISO_Left_Tab key Tab key Tab || fail "the keys could not be sent"
  wait_until 60 tabbed_thrice "$from"
  seen="$(trail_after "$from" | awk -F'|' -v menu="$2" -v within="$3" -v opener="$1" '
    !open && $2 == "focus" && $3 == menu { open = 1; next }
    !open { next }
    $2 == "key" && $4 == "Tab" { if (++k == 1) { how = $3; shifted = $5 == "shift" } next }
    $2 != "focus" || k == 0 || k > 3 { next }
    $3 == menu { inside = inside " " $4 " (after Tab " k ")"; next }
    $3 != within { out = out " " $4 " (in \"" $3 "\")"; next }
    { n[k]++; at[k, n[k]] = $4; went[k] = went[k] " " $4 }
    END {
      if (!open) print "it did not open"
      else if (k < 3) print "the page got " k + 0 " of its 3 Tab keys"
      else if (!shifted) print "the first Tab came without Shift"
      else if (inside != "") print "it stayed open: the focus went to" inside
      else if (out != "") print "the focus left \"" within "\" for" out
      else if (n[1] != 2 || at[1, 1] != opener) print "Shift+Tab put the focus on" went[1] ", not on " opener " and then the control before it"
      else if (n[2] != 1 || at[2, 1] != opener) print "Tab from the control before " opener " put the focus on" went[2]
      else if (n[3] < 1) print "Tab from " opener " put the focus nowhere"
      else print "ok key " how ", the focus on " opener ", then " at[1, 2] " before it, " at[3, 1] " after it" }')"
  case "$seen" in ok*) ;; *) fail "the menu $2: $seen: $(trail_after "$from" | tr '\n' ' ')" ;; esac
  echo "Shift+Tab ($seen) closes the menu $2"
}
trust_file=/etc/ssl/certs/ca-certificates.crt
if [ "${VELT_TEST_SIGNED_IN:-}" != 1 ]; then
  :
elif ! command -v node >/dev/null 2>&1; then
  signed_in_skip "node is missing"
elif [ ! -f "$standins" ] || [ ! -f "$ui_dist/index.html" ] ||
  ! (cd "$(dirname "$standins")" && node -e 'require.resolve("ethers")') >/dev/null 2>&1; then
  signed_in_skip "the stand-ins, their packages (npm ci in orx-velt/ui) or the UI build are missing"
elif ! command -v openssl >/dev/null 2>&1; then
  signed_in_skip "openssl is missing"
elif [ ! -f "$trust_file" ] || ! unshare --mount true 2>/dev/null; then
  signed_in_skip "no mount namespace of its own (unshare --mount) or no trust file $trust_file"
else
  started=$SECONDS
  mkdir -p "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" >"$work/tls/openssl.txt" 2>&1 ||
    { cat "$work/tls/openssl.txt"; fail "the stand-ins' certificate could not be made"; }
  settings_file="$XDG_CONFIG_HOME/com.ormix.launcher/settings.json"
  node "$standins" "$ui_dist" "$work/tls/cert.pem" "$work/tls/key.pem" "$settings_file" >"$work/standins.txt" 2>&1 &
  standins_pid=$!
  pids+=("$standins_pid")
  shown+=("$work/standins.txt")
  standins_up() { [ -s "$settings_file" ] || ! kill -0 "$standins_pid" 2>/dev/null; }
  wait_until 60 standins_up
  if [ ! -s "$settings_file" ]; then
    kill -0 "$standins_pid" 2>/dev/null && fail "the stand-ins did not start within 60 s"
    wait "$standins_pid"
    fail "the stand-ins ended with status $? before they started"
  fi
  rm -f "$work/page.json"
  # With the dialogs held back 300 ms: the keys typed at once after a click
  # (the sign-in, and the dialogs below whose fields or stage wait for their
  # data) come before the dialog, as on a busy machine.
  unset ORX_VELT_NAVIGATION_PROBE ORX_VELT_PAGE_ERROR_PROBE
  export ORX_VELT_DIALOG_HOLD_MS=300
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount sh -c 'mount --bind "$0" "$1" && exec "$2"' "$work/tls/cert.pem" "$trust_file" "$work/app/orx-velt" \
    >"$work/out.txt" 2>&1 &
  app=$!
  pids+=("$app")
  wait_for_home_page "$app"
  grep -qF "deployment settings: $settings_file; set: backendUrl authBase" "$work/out.txt" || fail "the settings file was not read"

  # The sign-in: the e-mail address, Tab, the password and Enter.
  click_settled button "Sign In" type player@example.test key Tab type correct-horse key Return
  wait_button "Account menu"
  echo "signed in through the sign-in dialog"

  menu_shift_tab_round "Select language" Language ""
  menu_shift_tab_round "Account menu" "Account menu" ""
  shift_tab_round Messages "Communication panel" 8 4
  # The chat with the friend, from the panel's list of friends (the row
  # names the friend's initial, name and last message): the composer's emoji
  # menu and the reaction menu of the message.
  click_settled button Messages
  friend="F FriendHello from the player"
  wait_button "$friend"
  click_settled button "$friend"
  wait_button React
  menu_shift_tab_round Emoji Emoji "Communication panel"
  menu_shift_tab_round React Reactions "Communication panel"
  "$xinput" key Escape || fail "the key could not be sent"
  focused_is '{"label":"Messages","value":""}' || fail "Escape did not close the Messages panel: $(grep -o '"focused":[^}]*}' "$work/page.json")"

  # The library, through the account menu's fourth item, by keys.
  from="$(trail_after 0 | tail -1 | cut -d'|' -f1)"
  click_settled button "Account menu" key Down key Down key Down key Return
  wait_button "More options"
  grep -q '|focus|Account menu|Library$' <<<"$(trail_after "$from" | sed -n '/|key|Enter|/,$!p' | grep '|focus|' | tail -1)" ||
    fail "Enter was not pressed on the account menu's Library: $(trail_after "$from" | tr '\n' ' ')"
  menu_shift_tab_round "More options" "More options" ""

  # The administration, from the footer's link: the catalogue's game menu and
  # the developer requests' menu.
  "$xinput" key End || fail "the key could not be sent"
  click_settled link /dashboard
  click_settled link /dashboard/games
  wait_button "Game actions"
  menu_shift_tab_round "Game actions" "Game actions" ""
  click_settled link /dashboard/developers
  wait_button "Request actions"
  menu_shift_tab_round "Request actions" "Request actions" ""

  # Dialogs a page opens: the profile's Edit Profile and the wallet card's
  # Connect Wallet, each page from the account menu (its first item is
  # Connect Wallet, for a user without a wallet, the second Profile).
  click_settled button "Account menu" key Down key Return
  wait_button "Edit Profile"
  # Below the window: Page Down (the focus on the account menu's button).
  "$xinput" key Next || fail "the key could not be sent"
  wait_until 60 in_window "Edit Profile" || fail "Page Down did not bring Edit Profile into the window: $(button_at "Edit Profile")"
  shift_tab_round "Edit Profile" "Edit Profile" 20 4
  # Edit Profile fills its form when the profile comes, after the dialog:
  # Tab three times at once after the click (from Close, past the cover's
  # and the photo's choosers) reaches the Name and selects it, and "abcd"
  # replaces the name, as when typed once the dialog showed.
  click_settled button "Edit Profile" key Tab key Tab key Tab type abcd
  focused_is '{"label":"Name","value":"abcd"}' ||
    fail "Tab ×3 and abcd typed at once into Edit Profile left: $(grep -o '"focused":[^}]*}' "$work/page.json")"
  "$xinput" key Escape || fail "the key could not be sent"
  focused_is '{"label":"Edit Profile","value":""}' || fail "Escape did not close Edit Profile: $(grep -o '"focused":[^}]*}' "$work/page.json")"
  click_settled button "Account menu" key Return
  wait_button "Connect Wallet"
  shift_tab_round "Connect Wallet" "Connect Wallet" 4 2
  # Connect Wallet for a user without a wallet checks for one first, then
  # offers Set Up Wallet: Enter at once after the click presses it, and the
  # new password, Tab (past the show button) twice, the password again and
  # Enter go into the set-up's fields, which then go on to its next step.
  click_settled button "Connect Wallet" key Return type new-password-1 key Tab key Tab type new-password-1 key Return
  wait_until 60 has_button "Create New" ||
    fail "Enter and the new password typed at once into Connect Wallet did not reach the set-up's next step: $(grep -o '"focused":[^}]*}' "$work/page.json"); $(trail_after 0 | tail -20 | tr '\n' ' ')"
  "$xinput" key Escape || fail "the key could not be sent"
  focused_is '{"label":"Connect Wallet","value":""}' || fail "Escape did not close the wallet set-up: $(grep -o '"focused":[^}]*}' "$work/page.json")"
  echo "keys typed at once land in Edit Profile's Name once it is filled, and past Connect Wallet's check in the set-up"
  # Dialogs that load what they show, with a loading stage whose only
  # control is Close: Join Club (the club) and the Post (the post), from the
  # game's community page (through the community's club card), where the
  # player is no member. The keys typed at once after the click wait for what
  # the dialog loads (it asks for it once it shows, 300 ms late) and act on
  # that: Tab past Cancel to Join Club and Enter join the club (the
  # stand-ins write each mutation out), Tab past Like to Bookmark and Enter
  # bookmark the post.
  # The stand-ins' mutations FUNCTION so far; made_more FUNCTION N: more than N.
  made() { grep -c "^mutation $1\$" "$work/standins.txt"; }
  made_more() { [ "$(made "$1")" -gt "$2" ]; }
  has_link() { [ -n "$(link_at "$1")" ]; }
  click_settled link /community
  wait_until 60 has_link /games/star-runner/community ||
    fail "the community page shows no link to the game's community in the window"
  click_settled link /games/star-runner/community
  wait_button "Join Club"
  wait_button "Comments 0"
  in_window "Comments 0" || "$xinput" key Next || fail "the key could not be sent"
  wait_until 60 in_window "Comments 0" || fail "the post is not in the window: $(button_at "Comments 0")"
  in_window "Join Club" || fail "Join Club is not in the window: $(button_at "Join Club")"
  joined="$(made club:joinClub)" liked="$(made post:togglePostLike)" bookmarked="$(made post:togglePostBookmark)"
  click_settled button "Join Club" key Tab key Tab key Return
  wait_until 60 made_more club:joinClub "$joined" ||
    fail "Tab, Tab and Enter typed at once into Join Club did not join the club: $(grep -o '"focused":[^}]*}' "$work/page.json"); $(trail_after 0 | tail -12 | tr '\n' ' ')"
  "$xinput" key Escape || fail "the key could not be sent"
  focused_is '{"label":"Join Club","value":""}' || fail "Escape did not close Join Club: $(grep -o '"focused":[^}]*}' "$work/page.json")"
  click_settled button "Comments 0" key Tab key Tab key Return
  focused_is '{"label":"Bookmark","value":""}' ||
    fail "Tab, Tab and Enter typed at once into the Post left the focus elsewhere than on Bookmark: $(grep -o '"focused":[^}]*}' "$work/page.json"); $(trail_after 0 | tail -12 | tr '\n' ' ')"
  wait_until 60 made_more post:togglePostBookmark "$bookmarked" || fail "Enter on Bookmark did not bookmark the post"
  [ "$(made post:togglePostLike)" = "$liked" ] || fail "the keys typed into the Post liked it"
  "$xinput" key Escape || fail "the key could not be sent"
  focused_is '{"label":"Comments 0","value":""}' || fail "Escape did not close the Post: $(grep -o '"focused":[^}]*}' "$work/page.json")"
  echo "keys typed at once into Join Club and the Post wait for what they load: Join Club joined, the post bookmarked"
  # The drawer of a narrow window: the window made narrower than 1024 px
  # shows the header's menu button in place of its links.
  "$xinput" resize 900 720 || fail "the window could not be resized"
  wait_button "Open menu"
  shift_tab_round "Open menu" Menu 24 4
  stop_program
  kill "$standins_pid"
  wait "$standins_pid" 2>/dev/null
  echo "signed in: $((SECONDS - started)) s"
fi
echo "PASS"
