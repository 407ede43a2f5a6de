# realkernel-timeout: 240
# dio-loopback-attach's record of attached cards (/run/dio-loopback/attached) holds what the
# kernel holds, with "attach 0x300" and "attach 0x310" in the card list:
# - two runs started at once, three times over: both end with exit status 0 (the second waits
#   for the first and finds both cards attached), two devices in /proc/comedi and both in the
#   record;
# - a record the kernel contradicts (/dev/comedi0 re-attached by hand at 0x320) is not believed:
#   the card at 0x300 is attached afresh, to /dev/comedi1, and --list no longer calls
#   /dev/comedi0 "attached at 0x300";
# - a lost record is rebuilt from /proc/comedi and /proc/ioports when the kernel's state says
#   which node runs the card (one card): it is "already attached", not "held already"; with two
#   cards it cannot tell, and says so, naming both nodes, rather than guess.
# The cards are detached and the record removed when the case ends.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'for n in 0 1 2 3; do comedi_config --remove /dev/comedi$n >/dev/null 2>&1 || true; done; rm -rf /run/dio-loopback; '"$suite_exit" EXIT
attach=$DIO_BUILD/dio-loopback-attach
record=/run/dio-loopback/attached
devices() { grep -c '^ *[0-9]*: ' /proc/comedi 2>/dev/null || true; }
detach_all() {
    local n
    for n in 0 1 2 3; do comedi_config --remove /dev/comedi$n >/dev/null 2>&1 || true; done
}
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
list_cards "attach 0x300" "attach 0x310"

for round in 1 2 3; do
    detach_all
    rm -rf /run/dio-loopback
    "$attach" >"$PWD/first.out" 2>"$PWD/first.err" &
    first=$!
    "$attach" >"$PWD/second.out" 2>"$PWD/second.err" &
    second=$!
    first_status=0 second_status=0
    wait "$first" || first_status=$?
    wait "$second" || second_status=$?
    sed "s/^/   round $round, first: /" "$PWD/first.out" "$PWD/first.err"
    sed "s/^/   round $round, second: /" "$PWD/second.out" "$PWD/second.err"
    [ "$first_status" = 0 ] && [ "$second_status" = 0 ] ||
        fail "round $round: two runs at once ended with $first_status and $second_status"
    [ "$(devices)" = 2 ] || fail "round $round: /proc/comedi: $(cat /proc/comedi)"
    grep -q '^0x300 /dev/comedi[01]$' "$record" && grep -q '^0x310 /dev/comedi[01]$' "$record" ||
        fail "round $round: the record is: $(cat "$record" 2>&1)"
done
[ "$(stat -c '%U:%G %a' /run/dio-loopback)" = "root:root 755" ] ||
    fail "the record's folder is $(stat -c '%U:%G %a' /run/dio-loopback)"

# A record the kernel contradicts.
detach_all
rm -rf /run/dio-loopback
list_cards "attach 0x300"
run "$attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)"
run comedi_config --remove /dev/comedi0
run comedi_config /dev/comedi0 8255 0x320,0x324
expect_status 0
run "$attach"
expect_status 0
expect_in err "/dev/comedi0"
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi1 (driver 8255)"
grep -qx '0x300 /dev/comedi1' "$record" || fail "the record is: $(cat "$record")"
chgrp iocard /dev/comedi0 /dev/comedi1 && chmod 0660 /dev/comedi0 /dev/comedi1
diagnose=$(program_copy "$DIO_DIAGNOSE")
run_as_member env -u KIVLIB_CARD "$diagnose" --list
expect_status 0
grep -q '^    Comedi device /dev/comedi0 (.*attached at 0x300' <<<"$OUT" &&
    fail "--list calls /dev/comedi0, attached at 0x320, the card of attach 0x300"
expect_in out "Comedi device /dev/comedi1 (driver 8255, board 8255), 2 digital I/O subdevices of 24 lines, attached at 0x300 and 0x304"

# A lost record, one card: rebuilt.
detach_all
rm -rf /run/dio-loopback
run "$attach"
expect_status 0
rm "$record"
run "$attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is already attached to /dev/comedi0; left as it is"
expect_not_in err "held already"
grep -qx '0x300 /dev/comedi0' "$record" || fail "the record was not rebuilt: $(cat "$record" 2>&1)"

# A lost record, two cards: which node runs which card cannot be told.
detach_all
rm -rf /run/dio-loopback
list_cards "attach 0x300" "attach 0x310"
run "$attach"
expect_status 0
rm "$record"
run "$attach"
expect_status 1
expect_in err "the card at 0x300,0x304 is attached already, to /dev/comedi0 or /dev/comedi1"
expect_not_in err "held already"
[ "$(devices)" = 2 ] || fail "/proc/comedi: $(cat /proc/comedi)"
