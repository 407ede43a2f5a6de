# realkernel-kernel-args: lockdown=integrity
# Booted with lockdown=integrity, even root holding CAP_SYS_RAWIO is refused raw port access:
# the reason names lockdown, and no port is touched, through ioperm and through /dev/port.
[ "$(lockdown_state)" = integrity ] || fail "lockdown is $(lockdown_state), not integrity"
for ports in ioperm devport; do
    run KIVLIB_CARD=0x300 KIVLIB_PORTS=$ports KIVLIB_TRACE="$PWD/trace.$ports" "$DIO_DIAGNOSE"
    expect_status 2
    expect_in err "EPERM"
    expect_in err "kernel lockdown is in force (integrity in /sys/kernel/security/lockdown)"
    expect_trace_within "$PWD/trace.$ports" 0x300 0
done
