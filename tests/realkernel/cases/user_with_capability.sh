# An unprivileged user running a copy that holds the file capability cap_sys_rawio+ep: the real
# ioperm grants the card's eight ports to the capability alone (root lists the card).
list_cards 0x300
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
run getcap "$diagnose"
expect_in out "cap_sys_rawio=ep"
run_as_member KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace" "$diagnose" --direction 2
expect_status 2
expect_in err "no card answers at 0x300 (card at 0x300, ports reached through ioperm)"
expect_in err "channel 2's ports"
expect_trace_within "$PWD/trace" 0x300 20
grep -q ' in 0x304 0xff$' "$PWD/trace" || fail "no read of the floating port 0x304 in the trace"
