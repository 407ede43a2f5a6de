# ioperm as root: the diagnosis reaches the card's eight ports at 0x300 with the kernel's real
# ioperm, and nothing outside them.
run KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace" "$DIO_DIAGNOSE" --direction 1
expect_in out "card at 0x300, ports reached through ioperm"
expect_trace_within "$PWD/trace" 0x300
# Only a real port read gives what the empty address floats at.
grep -q ' in 0x30[4-6] 0xff$' "$PWD/trace" || fail "no read of the floating ports in the trace"
