# realkernel-timeout: 90
# A card under the kernel's Comedi drivers: Comedi loaded with legacy nodes, its 8255 driver
# attached with `comedi_config /dev/comedi0 8255 0x300,0x304` (two DIO subdevices of 24 lines;
# nothing is fitted there, so the chips' ports read 0xff), and the node given to the group iocard
# with mode 0660 as Debian's udev rule does (this VM has no udev).
# - The bench user as a member of iocard, holding no capability, reaches the card through Comedi:
#   the diagnosis names the Comedi device, and every access is in the trace, counted from 0x300,
#   beginning with the two control words. (With nothing fitted, every line reads high, or the
#   diagnosis says that no card answers.)
# - The window started by that member from a copy holding cap_sys_rawio+ep: it opens the card
#   through Comedi (the node close-on-exec), and once up holds no capability in any set and may
#   gain none.
# - The same user outside iocard is refused: the reason names the group iocard and
#   `sudo adduser $USER iocard`, the status is 2 and nothing is touched.
# Later cases in this VM find the ports free again: the card is detached when the case ends.
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
comedi_attach_card /dev/comedi0 0x300
ls -l /dev/comedi0 | sed 's/^/   /'
card="Comedi device /dev/comedi0 (driver 8255, board 8255), subdevices 0 and 1"

diagnose=$(program_copy "$DIO_DIAGNOSE")
note "attached after $SECONDS s"
run_as_member KIVLIB_CARD=comedi:/dev/comedi0 KIVLIB_TRACE="$PWD/trace" "$diagnose" --direction 1
[[ "$OUT$ERR" == *"$card"* ]] || fail "the diagnosis does not name the Comedi device"
expect_not_in err "cannot open"
[ "$STATUS" -eq 1 ] || [ "$STATUS" -eq 2 ] || fail "exit status $STATUS"
expect_trace_within "$PWD/trace" 0x300
first=$(awk 'NR <= 2 { printf "%s %s %s;", $2, $3, $4 }' "$PWD/trace")
[ "$first" = "out 0x303 0x80;out 0x307 0x9b;" ] ||
    fail "the trace begins with $first, not the two control words"

window=$(program_copy "$DIO_WINDOW" cap_sys_rawio+ep)
start_program "$PWD/window.log" "${MEMBER_COMMAND[@]}" QT_QPA_PLATFORM=offscreen \
    KIVLIB_CARD=comedi:/dev/comedi0 "$window"
pid=$STARTED_PID
wait_for_window "$pid"
note "window: pid $pid, up after $SECONDS s of the case"
kill -0 "$pid" 2>/dev/null || {
    cat "$PWD/window.log"
    fail "the window ended early"
}
grep -E '^(Cap|NoNewPrivs|Groups)' "/proc/$pid/status" | sed 's/^/   /'
comedi_fd=
for fd in /proc/$pid/fd/*; do
    [ "$(readlink "$fd")" = /dev/comedi0 ] && comedi_fd=${fd##*/}
done
[ -n "$comedi_fd" ] || fail "the window does not hold /dev/comedi0"
# Close-on-exec (O_CLOEXEC, octal 02000000 in fdinfo's flags), as its other descriptors are.
flags=$(awk '/^flags:/ { print $2 }' "/proc/$pid/fdinfo/$comedi_fd")
note "/dev/comedi0 is the window's descriptor $comedi_fd, flags $flags"
(((8#$flags & 8#2000000) != 0)) || fail "/dev/comedi0 is inherited by child processes (flags $flags)"
for set in CapInh CapPrm CapEff CapAmb; do
    [ "$(proc_status "$pid" "$set")" = 0000000000000000 ] ||
        fail "window: $set is $(proc_status "$pid" "$set")"
done
[ "$(proc_status "$pid" NoNewPrivs)" = 1 ] || fail "window: NoNewPrivs is not 1"
sed 's/^/   window: /' "$PWD/window.log"
grep -q "cannot open\|refus" "$PWD/window.log" && fail "the window did not reach the card"
# The window holds the two subdevices: a second program is told they are busy.
run_as_member KIVLIB_CARD=comedi:/dev/comedi0 "$diagnose"
expect_status 2
expect_in err "subdevice 0 of /dev/comedi0 (driver 8255, board 8255) is busy"
kill "$pid"
wait "$pid" 2>/dev/null || true

run_as_user KIVLIB_CARD=comedi:/dev/comedi0 KIVLIB_TRACE="$PWD/trace.outsider" "$diagnose"
expect_status 2
expect_in err "cannot open /dev/comedi0 (Permission denied): it is crw-rw---- root:iocard"
expect_in err "not in the group iocard; add yourself with sudo adduser \$USER iocard"
expect_trace_within "$PWD/trace.outsider" 0x300 0
