# /dev/port: as root the diagnosis reaches the card's ports through it, one byte at the port's
# offset; the bench user (a member of iocard), even holding the capability and with the card
# listed, may not open it (root's device).
run ls -l /dev/port
run KIVLIB_CARD=0x300 KIVLIB_PORTS=devport KIVLIB_TRACE="$PWD/trace" "$DIO_DIAGNOSE"
expect_status 2
expect_in err "no card answers at 0x300 (card at 0x300, ports reached through /dev/port)"
expect_trace_within "$PWD/trace" 0x300 20
grep -q ' in 0x302 0xff$' "$PWD/trace" || fail "no read of the floating port 0x302 in the trace"

list_cards 0x300
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
run_as_member KIVLIB_CARD=0x300 KIVLIB_PORTS=devport KIVLIB_TRACE="$PWD/user-trace" "$diagnose"
expect_status 2
expect_in err "cannot open /dev/port (Permission denied, EACCES)"
expect_in err "use ioperm with the capability instead"
expect_trace_within "$PWD/user-trace" 0x300 0
