# ioperm as root: the diagnosis reaches the eight ports at 0x300 with the kernel's real ioperm
# and nothing outside them; with no card fitted there (the ports float high) it says so instead
# of judging 24 lines faulty.
run KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace" "$DIO_DIAGNOSE" --direction 1
expect_status 2
expect_in err "no card answers at 0x300 (card at 0x300, ports reached through ioperm)"
expect_in err "Check that KIVLIB_CARD names the card"
expect_not_in out "line tests"
# The check alone: the driving chip set up, three patterns written and read back.
expect_trace_within "$PWD/trace" 0x300 20
# Only a real port read gives what the empty address floats at.
grep -q ' in 0x300 0xff$' "$PWD/trace" || fail "no read of the floating port 0x300 in the trace"
