#!/usr/bin/env bash
# The desktop entry's launcher, installed (cmake --install into a staging folder) and run in an
# X display of its own: it becomes the window program when the user may run it; otherwise it
# says why on standard error and in a dialog that stays until closed, and ends with status 1.
# The refusal a bench user outside the program's group meets is run as the user nobody, so it
# needs root to switch users (without, that part is left out and said so).
#
#   launcher.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
# shellcheck source=x_session.sh
source "$here/x_session.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher.XXXXXX")
pid=""
watchdog=""
cleanup() {
    [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    x_session_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted" >&2; exit 1' INT TERM
watchdog=$(start_watchdog 150)

fail() {
    echo "FAIL: $*" >&2
    [ -s "$work/launcher.log" ] && { echo "--- launcher output" >&2; tail -n 20 "$work/launcher.log" >&2; }
    exit 1
}
note() { echo "-- $*"; }

stage=$work/stage
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
launcher=$stage/usr/libexec/dio-loopback/dio-loopback-launch
window_program=$stage/usr/bin/dio-loopback
[ -x "$launcher" ] || fail "the install has no $launcher"
grep -qx "Exec=/usr/libexec/dio-loopback/dio-loopback-launch" \
    "$stage/usr/share/applications/dio-loopback.desktop" ||
    fail "the desktop entry does not start the launcher: $(grep Exec= "$stage/usr/share/applications/dio-loopback.desktop")"
# Another user must reach the staged programs and this test's X display.
chmod 755 "$work"
x_session_start || fail "no X display"
chmod 755 "$X_SESSION_DIR"
chmod 644 "$XAUTHORITY"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_system_libraries.supp"
runtime=$work/runtime
mkdir -m 700 "$runtime"

# Starts the launcher in the background ($pid), as the user given by the words before "--"
# (none: this user), with the display's settings and the simulated card.
start_launcher() {
    local as=()
    while [ "$1" != -- ]; do
        as+=("$1")
        shift
    done
    shift
    "${as[@]}" env -u QT_SCALE_FACTOR HOME="$runtime" XDG_RUNTIME_DIR="$runtime" \
        QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" KIVLIB_CARD=sim \
        "$launcher" "$@" >"$work/launcher.log" 2>&1 &
    pid=$!
}

# Waits up to 20 s for launcher $pid to end, and sets $status to its exit status (here, not in
# a subshell, which could not wait for it).
wait_for_launcher() {
    for ((t = 0; t < 200; t++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            status=0
            wait "$pid" || status=$?
            pid=""
            return 0
        fi
        sleep 0.1
    done
    fail "the launcher did not end"
}

# A refusal: the dialog named "DIO loop-back test" appears and stays; the reason is on standard
# error; closing the dialog (Return presses its Close button) ends the launcher with status 1.
expect_refusal() {
    local what=$1 reason=$2 dialog
    dialog=$(x_find_window '^DIO loop-back test$' 30) || fail "$what: no dialog appeared"
    sleep 1
    kill -0 "$pid" 2>/dev/null || fail "$what: the launcher did not wait for its dialog to be closed"
    grep -qF "dio-loopback-launch: $reason" "$work/launcher.log" ||
        fail "$what: standard error does not say: $reason"
    # No window manager: the dialog is given the focus, then the key goes to it.
    xdotool windowfocus --sync "$dialog"
    xdotool key Return
    wait_for_launcher
    [ "$status" = 1 ] || fail "$what: the launcher ended with status $status, not 1"
    note "$what: refused in a dialog, saying: $reason"
}

# ---- A user who may run the window program: the launcher becomes it ---------------------------

start_launcher -- -reverse
window=$(x_find_window '^Vornel' 30) || fail "the window did not appear"
[ "$(xdotool getwindowpid "$window")" = "$pid" ] ||
    fail "the window belongs to PID $(xdotool getwindowpid "$window"), not the launcher's $pid: it did not exec"
grep -q "^-reverse$" <(tr '\0' '\n' <"/proc/$pid/cmdline") ||
    fail "the window program was not given the launcher's arguments"
kill -TERM "$pid"
wait "$pid" || true
pid=""
note "the launcher became the window program, with its arguments"

# ---- The window program missing ----------------------------------------------------------------

mv "$window_program" "$window_program.away"
start_launcher --
expect_refusal "no window program" "there is no $window_program (No such file or directory)"
mv "$window_program.away" "$window_program"

# ---- A user outside the program's group ------------------------------------------------------

if [ "$(id -u)" -ne 0 ]; then
    note "not root: the refusal of a user outside the program's group is left out"
    echo "PASS: the launcher (part)"
    exit 0
fi
# As the package sets it up, with the group root in the place of iocard.
chown root:root "$window_program"
chmod 750 "$window_program"
chown nobody "$runtime"
nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
start_launcher "${nobody[@]}" --
expect_refusal "nobody, outside the group root" \
    "only root and the members of the group root may run $window_program, and nobody is not one of them. An administrator adds this user with: sudo adduser nobody root (then log out and in again)"

# With no display it says so on standard error alone.
"${nobody[@]}" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$runtime" "$launcher" \
    >"$work/launcher.log" 2>&1 && fail "the launcher without a display ended with status 0"
grep -q "dio-loopback-launch: only root and the members of the group root" "$work/launcher.log" ||
    fail "the launcher without a display does not say why on standard error"
note "without a display: the reason on standard error alone"
echo "PASS: the launcher"
