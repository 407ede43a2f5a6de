# A copy holding cap_sys_rawio+ep, run by the bench user, reaches only the cards root lists in
# /etc/dio-loopback/cards, and a refused card's ports are never touched: with 0x300 listed, the
# PCI configuration ports 0xcf8 (0xcf9 resets the PC) are refused naming the file and the line
# to add; a list writable by its group, and no list at all, refuse even 0x300, saying why; the
# listed 0x300 is reached through ioperm (no card answers there).
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
list_cards 0x300
refused() {  # refused CARD TEXT: the card is refused, saying TEXT, before any port access
    run_as_member KIVLIB_CARD="$1" KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace.$1" "$diagnose"
    expect_status 2
    expect_in err "KIVLIB_CARD=$1: users other than root reach only the cards that root lists in /etc/dio-loopback/cards"
    expect_in err "$2"
    expect_not_in err "no card answers"
    expect_trace_within "$PWD/trace.$1" "$1" 0
}
refused 0xcf8 "this card is not one of them; to allow it, root adds the line: 0xcf8"
chmod 664 /etc/dio-loopback/cards
refused 0x300 "is writable by its group (mode 0664)"
rm /etc/dio-loopback/cards
refused 0x300 "there is no such list"

list_cards 0x300
run_as_member KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace" "$diagnose"
expect_status 2
expect_in err "no card answers at 0x300 (card at 0x300, ports reached through ioperm)"
expect_trace_within "$PWD/trace" 0x300 20
