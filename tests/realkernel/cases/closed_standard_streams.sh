# realkernel-timeout: 90
# Started by root with standard streams closed, neither program hands their numbers to a device:
# the diagnosis with standard input and output closed reaches the card through /dev/port and
# writes its JSON report to /dev/null, not into ports 0x000-0x20f (which reset the PC); the
# window with standard error closed has /dev/null there, and /dev/port only above 2.
run KIVLIB_CARD=0x300 KIVLIB_PORTS=devport KIVLIB_TRACE="$PWD/trace" \
    sh -c 'exec "$0" --json <&- >&-' "$DIO_DIAGNOSE"
expect_status 2
expect_in err "no card answers at 0x300 (card at 0x300, ports reached through /dev/port)"
expect_trace_within "$PWD/trace" 0x300 20

start_program "$PWD/window.log" sh -c 'exec "$0" "$@" 2>&- <&-' env QT_QPA_PLATFORM=offscreen \
    KIVLIB_CARD=0x300 KIVLIB_PORTS=devport "$DIO_WINDOW"
pid=$STARTED_PID
wait_for_window "$pid"
for fd in 0 1 2; do
    note "window fd $fd: $(readlink "/proc/$pid/fd/$fd")"
done
[ "$(readlink "/proc/$pid/fd/0")" = /dev/null ] || fail "the window's standard input is not /dev/null"
[ "$(readlink "/proc/$pid/fd/2")" = /dev/null ] || fail "the window's standard error is not /dev/null"
port_fds=$(find "/proc/$pid/fd" -lname /dev/port -printf '%f\n')
[ -n "$port_fds" ] || fail "the window has no /dev/port open"
for fd in $port_fds; do
    [ "$fd" -gt 2 ] || fail "/dev/port is the window's descriptor $fd"
done
