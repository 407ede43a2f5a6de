# realkernel-timeout: 150
# An ISA card attached to Comedi from the card list, and found by itself:
# - `dio-loopback-attach` as root, with the line "attach 0x300" in /etc/dio-loopback/cards and
#   comedi not loaded, loads comedi itself with kmod's modprobe and the four legacy nodes it asks
#   for (/dev/comedi0 to /dev/comedi3), and 8255, and attaches the kernel's 8255 driver to
#   /dev/comedi0 with the chips at 0x300 and 0x304, and a second run leaves it as it is and
#   names it (one device in /proc/comedi);
# - the bench user as a member of iocard, with KIVLIB_CARD unset, runs the diagnosis on
#   /dev/comedi0 found by itself (nothing is fitted there), and --list names
#   it as the card a run with no setting uses, in the report and in JSON;
# - the same user outside iocard is told by --list why it may not use the card;
# - the window started by the member with no setting opens /dev/comedi0.
# The card is detached and the record removed when the case ends, before the suite's own end of
# a case (which this trap keeps).
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'for n in 0 1 2 3; do comedi_config --remove /dev/comedi$n >/dev/null 2>&1 || true; done; rm -rf /run/dio-loopback; '"$suite_exit" EXIT
attach=$DIO_BUILD/dio-loopback-attach
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
! grep -q '^ *0: ' /proc/comedi 2>/dev/null || fail "/dev/comedi0 is attached already"

# An earlier case of this VM may have loaded comedi: it is unloaded with the drivers that use
# it, so that the program's own modprobe loads it (later cases load it again as they need it).
unload_module() {
    local holder
    [ -d "/sys/module/$1" ] || return 0
    for holder in "/sys/module/$1/holders/"*; do
        [ -e "$holder" ] && unload_module "$(basename "$holder")"
    done
    rmmod "$1" || fail "cannot unload the module $1 (lsmod: $(lsmod | grep comedi))"
}
unload_module comedi
[ -e "/lib/modules/$(uname -r)/modules.dep.bin" ] ||
    fail "the module tree has no modules.dep.bin: kmod's modprobe cannot find comedi"
list_cards "attach 0x300  # the bench card"
run "$attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)"
[ -d /sys/module/comedi ] && [ -d /sys/module/8255 ] || fail "comedi or 8255 is not loaded"
minors=$(cat /sys/module/comedi/parameters/comedi_num_legacy_minors)
[ "$minors" = 4 ] || fail "comedi_num_legacy_minors is $minors, not the 4 asked for"
for n in 0 1 2 3; do
    [ -c "/dev/comedi$n" ] || fail "/dev/comedi$n is not there after the program loaded comedi"
done
[ ! -e /dev/comedi4 ] || fail "/dev/comedi4 is there: more legacy nodes than asked for"
note "dio-loopback-attach loaded comedi (legacy nodes: $(cd /dev && echo comedi[0-9]*)) and 8255"
grep -q '^ *0: *8255  *8255  *2$' /proc/comedi || fail "/proc/comedi: $(cat /proc/comedi)"
run "$attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is already attached to /dev/comedi0; left as it is"
[ "$(grep -c '^ *[0-9]*: ' /proc/comedi)" = 1 ] || fail "/proc/comedi: $(cat /proc/comedi)"
# As Debian's udev rule would (this VM has no udev).
chgrp iocard /dev/comedi0 && chmod 0660 /dev/comedi0

diagnose=$(program_copy "$DIO_DIAGNOSE")
card="Comedi device /dev/comedi0 (driver 8255, board 8255), subdevices 0 and 1"
run_as_member env -u KIVLIB_CARD KIVLIB_TRACE="$PWD/trace" "$diagnose" --direction 1
[[ "$OUT$ERR" == *"found by itself (KIVLIB_CARD is unset, and it is the one card found): $card"* ]] ||
    fail "the diagnosis did not find /dev/comedi0 by itself"
# Nothing is fitted: every line reads high, or no card answers.
[ "$STATUS" -eq 1 ] || [ "$STATUS" -eq 2 ] || fail "exit status $STATUS"
expect_trace_within "$PWD/trace" 0x300
[ -s "$PWD/trace" ] || fail "no access went through Comedi"

run_as_member env -u KIVLIB_CARD "$diagnose" --list
expect_status 0
expect_in out "1 card found:
  comedi:/dev/comedi0  usable
    Comedi device /dev/comedi0 (driver 8255, board 8255), 2 digital I/O subdevices of 24 lines, attached at 0x300 and 0x304 from /etc/dio-loopback/cards line 2 (attach 0x300); reached through Comedi"
expect_in out "With KIVLIB_CARD unset, a run uses comedi:/dev/comedi0."
run_as_member env -u KIVLIB_CARD "$diagnose" --list --json
expect_status 0
python3 -c '
import json, sys
document = json.load(sys.stdin)
assert document["chosen"] == "comedi:/dev/comedi0", document
card = document["cards"][0]
assert (card["setting"], card["usable"], card["why_not"]) == ("comedi:/dev/comedi0", True, None), card
assert (card["base"], card["list_line"]) == ("0x300", 2), card
' <<<"$OUT" || fail "--list --json does not name the attached card: $OUT"

run_as_user env -u KIVLIB_CARD "$diagnose" --list
expect_status 0
expect_in out "  comedi:/dev/comedi0  not usable"
expect_in out "    why not: cannot open /dev/comedi0 (Permission denied): it is crw-rw---- root:iocard, and this user is not in the group iocard; add yourself with sudo adduser \$USER iocard"

window=$(program_copy "$DIO_WINDOW" cap_sys_rawio+ep)
start_program "$PWD/window.log" "${MEMBER_COMMAND[@]}" QT_QPA_PLATFORM=offscreen env -u KIVLIB_CARD \
    "$window"
pid=$STARTED_PID
wait_for_window "$pid"
kill -0 "$pid" 2>/dev/null || {
    cat "$PWD/window.log"
    fail "the window ended early"
}
sed 's/^/   window: /' "$PWD/window.log"
readlink "/proc/$pid/fd/"* | grep -q '^/dev/comedi0$' ||
    fail "the window with no setting does not hold /dev/comedi0"
! grep -q "cannot open\|refus\|no card\|cards found" "$PWD/window.log" ||
    fail "the window did not reach the card"
kill "$pid"
wait "$pid" 2>/dev/null || true
