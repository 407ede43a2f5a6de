# realkernel-timeout: 150
# An ISA card attached to Comedi from the card list, and found by itself:
# - `dio-loopback-attach` as root, with the line "attach 0x300" in /etc/dio-loopback/cards,
#   attaches the kernel's 8255 driver to /dev/comedi0 with
#   the chips at 0x300 and 0x304, and a second run leaves it as it is and names it (one device
#   in /proc/comedi);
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

# kmod's modprobe, which dio-loopback-attach runs, needs the indexes depmod makes
# (modules.dep.bin), and this VM's module tree is the kernel package unpacked, without them: the
# modules are loaded first as the program would load them, and it finds them loaded.
if [ ! -e "/lib/modules/$(uname -r)/modules.dep.bin" ]; then
    [ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
    [ -d /sys/module/8255 ] || load_module 8255
fi
list_cards "attach 0x300  # the bench card"
run "$attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)"
grep -q '^ *0: *8255  *8255  *2$' /proc/comedi || fail "/proc/comedi: $(cat /proc/comedi)"
[ "$(cat /sys/module/comedi/parameters/comedi_num_legacy_minors)" -ge 1 ] ||
    fail "comedi has no legacy nodes"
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
expect_in out '"chosen": "comedi:/dev/comedi0"'
expect_in out '{"setting": "comedi:/dev/comedi0", "usable": true, "why_not": null'
expect_in out '"base": "0x300", "list_line": 2}'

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
