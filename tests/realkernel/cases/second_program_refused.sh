# realkernel-timeout: 90
# One program at a time on a real card: while the window, started by the bench user (a member
# of iocard) from a copy holding cap_sys_rawio+ep on the listed card 0x300, holds the card's
# lock, the diagnosis is refused before touching a port, naming the window's PID, whether it
# names the card at 0x300 or at a base a few ports off (0x304, the second chip, or 0x301) that
# reaches the same chips; 0x308 is another card. Once the window has ended, the diagnosis
# reaches the card (no card answers there).
list_cards 0x300 0x301 0x304 0x308
window=$(program_copy "$DIO_WINDOW" cap_sys_rawio+ep)
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
start_program "$PWD/window.log" as_member env QT_QPA_PLATFORM=offscreen KIVLIB_CARD=0x300 \
    KIVLIB_PORTS=ioperm "$window"
pid=$STARTED_PID
wait_for_window "$pid"
sed 's/^/   window: /' "$PWD/window.log"
[ "$(card_lock_holder 0x300)" = "$pid" ] ||
    fail "the window (pid $pid) does not hold the card's lock: '$(card_lock_holder 0x300)'"

for base in 0x300 0x304 0x301; do
    run_as_member KIVLIB_CARD=$base KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace.held.$base" \
        "$diagnose"
    expect_status 2
    expect_in err "the card is in use by PID $pid (dio-loopback), which holds port $base"
    expect_not_in err "no card answers"
    expect_trace_within "$PWD/trace.held.$base" "$base" 0
done
run_as_member KIVLIB_CARD=0x308 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace.next" "$diagnose"
expect_status 2
expect_in err "no card answers at 0x308"
expect_trace_within "$PWD/trace.next" 0x308 20

kill "$pid"
wait "$pid" 2>/dev/null || true
[ -z "$(card_lock_holder 0x300)" ] || fail "the card's lock is still held after the window ended"
run_as_member KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace" "$diagnose"
expect_status 2
expect_in err "no card answers at 0x300 (card at 0x300, ports reached through ioperm)"
expect_trace_within "$PWD/trace" 0x300 20
