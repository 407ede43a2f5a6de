#!/usr/bin/env bash
# One program at a time on a real card: while the window holds the card, the diagnosis is
# refused and names the window's PID.
#
# Runs as root in a VM whose real kernel has ioperm and /dev/port. Needs:
#   DIO_LOOPBACK  the built dio-loopback (run with QT_QPA_PLATFORM=offscreen: no display needed)
#   DIO_DIAGNOSE  the built dio-loopback-diagnose
#   DIO_USER      an unprivileged user to run them as
# and setcap. Expects: with the window running on KIVLIB_CARD=0x300, the diagnosis ends with
# status 2 and "in use by PID N (dio-loopback)" on standard error, N being the window's PID;
# once the window has ended, the diagnosis reaches the card (status 0 or 1).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=lib/privileged_copy.sh
source "$here/lib/privileged_copy.sh"
window_pid=""
cleanup() {
    [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null
    case_cleanup
}
trap cleanup EXIT

window=$(privileged_copy "$DIO_LOOPBACK" dio-loopback)
diagnose=$(privileged_copy "$DIO_DIAGNOSE" dio-loopback-diagnose)
list_cards 0x300
lock=/run/lock/dio-loopback-card-0x300.lock

as_user env QT_QPA_PLATFORM=offscreen KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm "$window" \
    >"$CASE_DIR/window.log" 2>&1 &
for ((i = 0; i < 100; i++)); do
    holder=$(head -n 1 "$lock" 2>/dev/null | cut -d' ' -f1) || true
    if [ -n "$holder" ] && [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = dio-loopback ]; then
        window_pid=$holder
        break
    fi
    sleep 0.1
done
[ -n "$window_pid" ] || fail "the window did not take the card: $(cat "$CASE_DIR/window.log")"

set +e
as_user env KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm "$diagnose" >/dev/null 2>"$CASE_DIR/err"
status=$?
set -e
[ "$status" -eq 2 ] || fail "the diagnosis ended with status $status, not 2"
grep -qF "in use by PID $window_pid (dio-loopback)" "$CASE_DIR/err" ||
    fail "the diagnosis said: $(cat "$CASE_DIR/err")"

kill "$window_pid"
for ((i = 0; i < 50; i++)); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
window_pid=""
set +e
as_user env KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm "$diagnose" >/dev/null 2>"$CASE_DIR/err"
status=$?
set -e
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] || fail "after the window: status $status: $(cat "$CASE_DIR/err")"
echo "PASS: a second program is refused while the window holds the card"
