# shellcheck shell=bash
# Shared by the desktop program's checks on a virtual display (sourced, not
# run): skips (exit 77) without Xvfb, makes the work folder "$work" (removed
# at exit, with every process listed in "pids" and every process group in
# "groups" ended), starts Xvfb on a free display and a session bus of the
# check's own (none with VELT_TEST_SESSION_BUS=none, unset or autolaunch) and points the
# program's environment at the work folder. fail()
# ends the check with the program's last output; more files to show on a
# failure go into "shown". A wait for the page or the exit that times out
# shows first what each of the check's processes is doing (process_states).
# Usage: . xvfb_session.sh; then start the program with its output in
# "$work/out.txt" and wait for its page with wait_for_home_page PID, or use
# start_program and stop_program. free_port and start_manager give loopback
# ports and the stand-in node manager. A check waits for what it checks with
# wait_until (a deadline of wall time) and for the page's next report with
# report_after, never for a fixed time.

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: no Xvfb binary (install xvfb with scripts/deps.sh)"
  exit 77
fi

work="$(mktemp -d)"
pids=()
groups=()
shown=()
# The session bus and accessibility daemons started for the check's program
# (their environment has its home), the check's own bus aside: "PID NAME"
# lines. GLib's and libdbus's autolaunch start them, and they outlive the
# program.
bus_daemons() {
  local p name
  for p in /proc/[0-9]*; do
    name="$(cat "$p/comm" 2>/dev/null)" || continue
    case "$name" in dbus-launch | dbus-daemon | at-spi-bus-laun* | at-spi2-registr*) ;; *) continue ;; esac
    [[ " ${groups[*]} " == *" ${p#/proc/} "* ]] && continue
    grep -qzxF "HOME=$work/home" "$p/environ" 2>/dev/null || continue
    echo "${p#/proc/} $name"
  done
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done
  for p in $(bus_daemons | cut -d' ' -f1); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- program output"
  tail -40 "$work/out.txt" 2>/dev/null
  for f in "${shown[@]}"; do
    echo "--- $f"
    tail -20 "$f" 2>/dev/null | cut -c1-400
  done
  exit 1
}

# Runs COMMAND until it succeeds, every 0.1 s, for at most SECS seconds of
# wall time (a loaded machine makes each try slower, not the wait shorter);
# false when it never did.
wait_until() { # SECS COMMAND...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# The number of the page's last report in this page load (0 before the first).
report_number() {
  local n
  n="$(grep -o '^{"report":[0-9]*' "$work/page.json" 2>/dev/null | grep -o '[0-9]*$')"
  echo "${n:-0}"
}
report_newer() { [ "$(report_number)" -gt "$1" ]; }
# Waits (at most 60 s) for a report newer than the one numbered N; false when none came.
report_after() { wait_until 60 report_newer "$1"; }

mkdir -p "$work/app/resources/native" "$work/home" "$work/run"
chmod 700 "$work/run"

# Xvfb picks a free display itself and writes its number once it is ready
# (two checks started at once in one network namespace never take the same
# one). It picks by its abstract socket, which is the namespace's own, so
# checks run in several namespaces at once take the same numbers and share
# the socket files in /tmp/.X11-unix: one that ends removes the file of its
# number, another's. A server that resets (by default, when its last client
# leaves: the program's exit in a check that starts it twice) makes that file
# again and then leaves its next client unanswered, so it never resets here.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display.txt" >"$work/xvfb.txt" 2>&1 &
pids+=($!)
wait_until 30 grep -q '^[0-9]' "$work/display.txt" 2>/dev/null
disp=":$(head -1 "$work/display.txt" 2>/dev/null)"
[ "$disp" != ":" ] || { cat "$work/xvfb.txt"; fail "Xvfb did not start"; }

# The session bus. With none named, GLib starts one for the display
# (dbus-launch --autolaunch, where dbus-x11 is installed), and with it the
# accessibility bus (at-spi-bus-launcher, its own bus, at-spi2-registryd):
# children of the program that outlive it (strace -f waits for them) and the
# check. So the check runs a bus of its own, one process in a process group
# of its own that cleanup ends, which can start no service (it has no service
# folders): the program finds a session bus as on a desktop, and nothing
# outside the check answers on it. VELT_TEST_SESSION_BUS=none (or no
# dbus-daemon) names a bus that is not there: the program runs with none and
# starts none. VELT_TEST_SESSION_BUS=unset names none at all, as on a machine
# without a desktop session, and VELT_TEST_SESSION_BUS=autolaunch names only
# "autolaunch:" (an address that starts a bus instead of naming one); both
# leave the accessibility bridge on: the program itself must then keep the
# libraries from starting a bus (bus_daemons after its exit shows what they
# started).
bus_mode="${VELT_TEST_SESSION_BUS:-own}"
if [ "$bus_mode" = own ] && command -v dbus-daemon >/dev/null 2>&1; then
  cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  setsid dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$work/bus.txt" >"$work/bus-out.txt" 2>&1 &
  groups+=($!)
  wait_until 30 grep -q '^unix:' "$work/bus.txt" 2>/dev/null
  grep -q '^unix:' "$work/bus.txt" || { cat "$work/bus-out.txt"; fail "the session bus did not start"; }
  export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus.txt")"
elif [ "$bus_mode" = unset ]; then
  unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
elif [ "$bus_mode" = autolaunch ]; then
  export DBUS_SESSION_BUS_ADDRESS=autolaunch:
  unset AT_SPI_BUS_ADDRESS
else
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/no-bus"
fi
export DISPLAY="$disp" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export ORX_VELT_PAGE_REPORT="$work/page.json" ORX_VELT_CONSOLE_STDOUT=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# With none named (unset or autolaunch) the program names none to the libraries.
bus_none_named=0
if [ "$bus_mode" = unset ] || [ "$bus_mode" = autolaunch ]; then bus_none_named=1; fi
if [ "$bus_none_named" = 1 ]; then unset NO_AT_BRIDGE GTK_A11Y; else export NO_AT_BRIDGE=1 GTK_A11Y=none; fi
unset WAYLAND_DISPLAY
# The program's and the page's requests to other hosts (updates, the
# backend) go to a proxy on loopback where nothing answers; loopback itself
# is reached directly.
for v in http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY; do export "$v=http://127.0.0.1:9"; done
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

# What each process of "pids" (Xvfb, the program, a tracer) and each child of
# the program PID is doing: its state, where it waits and, per thread, the
# system call it is in (number and first arguments). A check that waits in
# vain shows it, so that a program that hangs is told from a slow one, and
# the process that holds it is named.
process_states() {
  local p t
  echo "--- processes (pid name state wait; threads: syscall wait)"
  for p in "${pids[@]}" $(pgrep -P "$1" 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    echo "$p $(cat "/proc/$p/comm" 2>/dev/null) $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -d' ' -f1) $(cat "/proc/$p/wchan" 2>/dev/null)"
    for t in "/proc/$p/task/"*; do
      echo "  ${t##*/} $(cat "$t/comm" 2>/dev/null): $(cut -d' ' -f1-3 "$t/syscall" 2>/dev/null) $(cat "$t/wchan" 2>/dev/null)"
    done
  done | sed -n 1,200p
}

# Waits (up to 120 s) for the UI's home screen from the embedded origin, with
# the bridge, in the page of the program PID.
home_page_up() {
  kill -0 "$1" 2>/dev/null || fail "the program ended early"
  [ -s "$work/page.json" ] && grep -q '"home"' "$work/page.json" && grep -q 'orx://localhost/' "$work/page.json" &&
    grep -q '"bridge":true' "$work/page.json"
}
wait_for_home_page() {
  wait_until 120 home_page_up "$1" && return 0
  cat "$work/page.json" 2>/dev/null
  process_states "$1"
  fail "the home screen did not appear"
}

# The folder of the program's log files.
log_dir() { ls -d "$XDG_DATA_HOME"/*/logs 2>/dev/null | sed -n 1p; }

# Starts the program (its output in "$work/out.txt"), sets app to its pid,
# waits for its home page and sets logdir to its log files' folder.
start_program() {
  "$work/app/orx-velt" >"$work/out.txt" 2>&1 &
  app=$!
  pids+=("$app")
  wait_for_home_page "$app"
  logdir="$(log_dir)"
}

# Ends the program with SIGTERM; it must exit, with 0, within 60 s.
ended() { ! kill -0 "$1" 2>/dev/null; }
stop_program() {
  kill -TERM "$app"
  wait_until 60 ended "$app" || { process_states "$app"; fail "the program did not exit"; }
  wait "$app"
  local code=$?
  [ "$code" -eq 0 ] || fail "the program exited with $code"
}

# A loopback TCP port that nothing answers on (tried at most 50 times).
free_port() {
  for _ in $(seq 1 50); do
    local p=$((20000 + RANDOM % 40000))
    if ! timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$p" 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# Starts the stand-in node manager MANAGER (its output in "$work/manager.txt")
# with the given options, and sets manager_addr to where it listens.
start_manager() {
  "$1" -port 0 "${@:2}" >"$work/manager.txt" 2>&1 &
  pids+=($!)
  wait_until 30 grep -q '^listening on ' "$work/manager.txt" 2>/dev/null
  manager_addr="$(sed -n 's/^listening on //p' "$work/manager.txt")"
  [ -n "$manager_addr" ] || fail "the stand-in manager did not start"
}
