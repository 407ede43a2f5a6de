# An unprivileged user (a member of iocard) running a copy without the file capability: ioperm is refused with EPERM,
# the reason names the missing CAP_SYS_RAWIO and how to grant it, and no port is touched.
diagnose=$(program_copy "$DIO_DIAGNOSE")
run_as_member KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace" "$diagnose" --direction 1
expect_status 2
expect_in err "EPERM"
expect_in err "does not hold CAP_SYS_RAWIO"
expect_in err "sudo setcap cap_sys_rawio+ep $diagnose"
expect_trace_within "$PWD/trace" 0x300 0
