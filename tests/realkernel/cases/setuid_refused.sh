# A copy made set-user-ID root and run by the bench user is refused before it touches anything:
# the program needs only CAP_SYS_RAWIO, and says how to grant that instead.
diagnose=$(program_copy "$DIO_DIAGNOSE")
chmod u+s "$diagnose"
run_as_user KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace" "$diagnose"
expect_status 2
expect_in err "refusing to start set-user-ID (real user $(id -u "$DIO_USER"), effective user 0)"
expect_in err "sudo chmod u-s $diagnose"
expect_in err "sudo setcap cap_sys_rawio+ep $diagnose"
expect_trace_within "$PWD/trace" 0x300 0
