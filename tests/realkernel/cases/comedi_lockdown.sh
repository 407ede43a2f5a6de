# realkernel-kernel-args: lockdown=integrity
# realkernel-timeout: 90
# Booted with lockdown=integrity (as Secure Boot does): raw port access is refused even to root
# holding CAP_SYS_RAWIO, while Comedi still works: the kernel's 8255 driver attached with
# comedi_config at 0x300,0x304 is reached by the bench user as a member of iocard, with no
# capability, and every access is in the trace, counted from 0x300.
# Later cases in this VM find the ports free again: the card is detached when the case ends,
# before the suite's own end of a case (which this trap keeps).
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'comedi_config --remove /dev/comedi0 >/dev/null 2>&1 || true; '"$suite_exit" EXIT
[ "$(lockdown_state)" = integrity ] || fail "lockdown is $(lockdown_state), not integrity"
run KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace.raw" "$DIO_DIAGNOSE" --direction 1
expect_status 2
expect_in err "kernel lockdown is in force"
expect_trace_within "$PWD/trace.raw" 0x300 0

[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
if ! grep -q '^ *0: *8255' /proc/comedi 2>/dev/null; then
    run comedi_config /dev/comedi0 8255 0x300,0x304
    expect_status 0
fi
chgrp iocard /dev/comedi0 && chmod 0660 /dev/comedi0
diagnose=$(program_copy "$DIO_DIAGNOSE")
run setpriv --reuid="$DIO_USER" --regid="$DIO_USER" --groups=iocard --inh-caps=-all -- \
    env HOME="$DIO_USER_HOME" KIVLIB_CARD=comedi:/dev/comedi0 KIVLIB_TRACE="$PWD/trace" \
    "$diagnose" --direction 1
[[ "$OUT$ERR" == *"Comedi device /dev/comedi0 (driver 8255, board 8255), subdevices 0 and 1"* ]] ||
    fail "the diagnosis did not reach the card through Comedi"
[ "$STATUS" -eq 1 ] || [ "$STATUS" -eq 2 ] || fail "exit status $STATUS"
expect_not_in err "lockdown"
expect_trace_within "$PWD/trace" 0x300
[ -s "$PWD/trace" ] || fail "no access went through Comedi"
