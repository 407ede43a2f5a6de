# realkernel-timeout: 120
# Two ISA cards attached from the card list:
# - an attach line whose ports overlap another's is refused with the file and the line, and
#   nothing is attached (status 2);
# - "attach 0x300" and "attach 0x310" are attached to /dev/comedi0 and /dev/comedi1, and then
#   `dio-loopback-attach 0x304` is refused: the 8255 driver holds those ports;
# - the diagnosis with KIVLIB_CARD unset, as a member of iocard, refuses to choose, naming both
#   with the KIVLIB_CARD value of each, and touches nothing;
# - --card comedi:/dev/comedi1 chooses the second, and wins over KIVLIB_CARD.
# Both cards are detached and the record removed when the case ends.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'for n in 0 1 2 3; do comedi_config --remove /dev/comedi$n >/dev/null 2>&1 || true; done; rm -rf /run/dio-loopback; '"$suite_exit" EXIT
attach=$DIO_BUILD/dio-loopback-attach
devices() { grep -c '^ *[0-9]*: ' /proc/comedi 2>/dev/null || true; }

list_cards "attach 0x300" "attach 0x304"
run "$attach"
expect_status 2
expect_in err "/etc/dio-loopback/cards line 3: attach 0x304 is refused: its ports 0x304-0x30b overlap the card of line 2 (attach 0x300)"
expect_in err "nothing was attached"
[ "$(devices)" = 0 ] || fail "a card was attached: $(cat /proc/comedi)"

list_cards "attach 0x300" "attach 0x310"
run "$attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)"
expect_in out "the card at 0x310,0x314 is attached to /dev/comedi1 (driver 8255)"
[ "$(devices)" = 2 ] || fail "/proc/comedi: $(cat /proc/comedi)"
# A base whose ports the attached cards' driver holds is refused, and nothing more is attached.
run "$attach" 0x304
expect_status 1
expect_in err "the card at 0x304,0x308 was not attached: its ports 0x304-0x30b are held already (/proc/ioports: 0304-0307 : 8255)"
[ "$(devices)" = 2 ] || fail "/proc/comedi: $(cat /proc/comedi)"
chgrp iocard /dev/comedi0 /dev/comedi1 && chmod 0660 /dev/comedi0 /dev/comedi1

diagnose=$(program_copy "$DIO_DIAGNOSE")
run_as_member env -u KIVLIB_CARD KIVLIB_TRACE="$PWD/trace" "$diagnose"
expect_status 2
expect_in err "2 cards found and KIVLIB_CARD is unset, so none is chosen; set KIVLIB_CARD to the one to use: KIVLIB_CARD=comedi:/dev/comedi0 (Comedi device /dev/comedi0 (driver 8255, board 8255)"
expect_in err "KIVLIB_CARD=comedi:/dev/comedi1 (Comedi device /dev/comedi1 (driver 8255, board 8255)"
expect_trace_within "$PWD/trace" 0x300 0

run_as_member KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace.1" "$diagnose" --card comedi:/dev/comedi1 \
    --direction 1
[[ "$OUT$ERR" == *"Comedi device /dev/comedi1 (driver 8255, board 8255), subdevices 0 and 1"* ]] ||
    fail "--card did not choose /dev/comedi1"
expect_not_in err "found by itself"
[ "$STATUS" -eq 1 ] || [ "$STATUS" -eq 2 ] || fail "exit status $STATUS"
expect_trace_within "$PWD/trace.1" 0x300
[ -s "$PWD/trace.1" ] || fail "no access went through Comedi"
