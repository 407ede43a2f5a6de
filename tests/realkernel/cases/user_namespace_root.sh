# Root inside a user namespace (`unshare -r`, run by the bench user) holds CAP_SYS_RAWIO there
# and nowhere else: the card list limits it as any user, so the unlisted PCI configuration
# ports 0xcf8 are refused by the list before any ioperm, not left to the kernel's refusal.
list_cards 0x300
if ! why=$(as_user unshare -r true 2>&1); then
    skip "the bench user cannot make a user namespace here: $why"
fi
run_as_user unshare -r strace -f -qq -o "$PWD/strace" -e trace=ioperm,iopl env KIVLIB_CARD=0xcf8 \
    KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace" "$DIO_DIAGNOSE"
expect_status 2
expect_in err "KIVLIB_CARD=0xcf8: users other than root reach only the cards that root lists in /etc/dio-loopback/cards"
expect_not_in err "ioperm("
sed 's/^/   strace: /' "$PWD/strace"
! grep -q 'ioperm\|iopl' "$PWD/strace" || fail "root of the user namespace reached ioperm"
expect_trace_within "$PWD/trace" 0xcf8 0
