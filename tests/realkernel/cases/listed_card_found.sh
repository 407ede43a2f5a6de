# One raw card listed in /etc/dio-loopback/cards (0x300), nothing else: with KIVLIB_CARD unset,
# root and the bench user (a member of iocard) running a copy that holds cap_sys_rawio+ep both
# find it by itself and reach it through the real ioperm (nothing is fitted, so no card answers there: 20 accesses,
# all within its eight ports); a user without the capability is told by --list why not.
list_cards 0x300
run env -u KIVLIB_CARD KIVLIB_TRACE="$PWD/trace.root" "$DIO_DIAGNOSE" --direction 1
expect_status 2
expect_in err "no card answers at 0x300 (found by itself (KIVLIB_CARD is unset, and it is the one card found): card at 0x300, ports reached through ioperm)"
expect_trace_within "$PWD/trace.root" 0x300 20

diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
run_as_member env -u KIVLIB_CARD KIVLIB_TRACE="$PWD/trace.user" "$diagnose" --direction 1
expect_status 2
expect_in err "no card answers at 0x300 (found by itself (KIVLIB_CARD is unset, and it is the one card found): card at 0x300, ports reached through ioperm)"
expect_trace_within "$PWD/trace.user" 0x300 20

plain=$(program_copy "$DIO_DIAGNOSE")
run_as_user env -u KIVLIB_CARD "$plain" --list
expect_status 0
expect_in out "  0x300  not usable"
expect_in out "why not: raw port access needs root or CAP_SYS_RAWIO, which this program does not hold"
