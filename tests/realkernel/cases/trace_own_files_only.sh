# Root's trace does not follow another user's symbolic link, nor append to another user's file:
# with ~bench/ports.log -> /etc/shadow, root's KIVLIB_TRACE=~bench/ports.log is refused with the
# reason and the diagnosis goes on without a trace (/etc/shadow unchanged); a file the bench user
# owns is refused to root's trace too, though its mode (0666) would let root write it; the bench user's trace into its own file is written.
shadow_sum=$(sha256sum /etc/shadow)
cp -a /etc/shadow "$PWD/shadow.saved"
restore_shadow() { cmp -s /etc/shadow "$PWD/shadow.saved" || cp -a "$PWD/shadow.saved" /etc/shadow; }
trap 'status=$?; restore_shadow; (exit $status); end_case' EXIT
uid=$(id -u "$DIO_USER")

as_user ln -sfn /etc/shadow "$DIO_USER_HOME/ports.log"
run KIVLIB_CARD=sim KIVLIB_TRACE="$DIO_USER_HOME/ports.log" "$DIO_DIAGNOSE"
expect_status 0
expect_in err "cannot open trace file $DIO_USER_HOME/ports.log: it is a symbolic link, which the trace does not follow"
expect_in err "going on without it"
[ "$(sha256sum /etc/shadow)" = "$shadow_sum" ] || fail "root's trace was appended to /etc/shadow"

as_user sh -c "rm -f '$DIO_USER_HOME/ports.log' && : >'$DIO_USER_HOME/ports.log' &&
    chmod 666 '$DIO_USER_HOME/ports.log'"
run KIVLIB_CARD=sim KIVLIB_TRACE="$DIO_USER_HOME/ports.log" "$DIO_DIAGNOSE"
expect_status 0
expect_in err "cannot open trace file $DIO_USER_HOME/ports.log: it is owned by user $uid, not by the user running the program (0)"
[ ! -s "$DIO_USER_HOME/ports.log" ] || fail "root's trace was written into the bench user's file"

run_as_user KIVLIB_CARD=sim KIVLIB_TRACE="$DIO_USER_HOME/ports.log" "$DIO_DIAGNOSE"
expect_status 0
expect_not_in err "cannot open trace file"
expect_trace_within "$DIO_USER_HOME/ports.log" 0x300 647
rm -f "$DIO_USER_HOME/ports.log"
