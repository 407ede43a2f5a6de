# realkernel-timeout: 120
# The cards' locks live in /run/lock/dio-loopback, root's and the group iocard's alone:
# - root's run makes it when it is missing (root:iocard 1770) and its lock files 0660 root:iocard,
#   none of them writable by others;
# - a folder the bench user planted there (any user may write /run/lock) is refused, and with it
#   the card (exit status 2, no port touched), the reason naming the owner and the fix; so is a
#   world-writable lock file planted in a folder left writable by everyone;
# - a user outside iocard cannot take, hold or fake a lock: the folder refuses it.
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
rm -rf "$LOCK_FOLDER"
run KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace.made" "$DIO_DIAGNOSE"
expect_status 2
expect_in err "no card answers at 0x300"
[ "$(stat -c '%U:%G %a' "$LOCK_FOLDER")" = "root:iocard 1770" ] ||
    fail "the folder is $(stat -c '%U:%G %a' "$LOCK_FOLDER"), not root:iocard 1770"
for port in 0x300 0x307; do
    [ "$(stat -c '%U:%G %a' "$LOCK_FOLDER/port-$port.lock")" = "root:iocard 660" ] ||
        fail "port-$port.lock is $(stat -c '%U:%G %a' "$LOCK_FOLDER/port-$port.lock")"
done
[ ! -e "$LOCK_FOLDER/port-0x308.lock" ] || fail "a lock beyond the card's eight ports"

# A folder of the bench user's.
rm -rf "$LOCK_FOLDER"
as_user mkdir -m 0777 "$LOCK_FOLDER"
run KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace.planted" "$DIO_DIAGNOSE" --json
expect_status 2
expect_in err "the folder for the cards' locks, $LOCK_FOLDER, is owned by user $(id -u "$DIO_USER"), not root, so its locks cannot be trusted; as root: chown root:iocard $LOCK_FOLDER && chmod 1770 $LOCK_FOLDER; without a lock the card is not used"
expect_in out '"error": "the card could not be reached: '
expect_trace_within "$PWD/trace.planted" 0x300 0

# Root's folder left writable by everyone, and a lock file the bench user planted in it.
rm -rf "$LOCK_FOLDER"
install -d -o root -g root -m 0777 "$LOCK_FOLDER"
run KIVLIB_CARD=0x300 "$DIO_DIAGNOSE"
expect_status 2
expect_in err "may be written by everyone (mode 0777), so its locks cannot be trusted"
chmod 0770 "$LOCK_FOLDER"
chgrp iocard "$LOCK_FOLDER"
install -o "$DIO_USER" -m 0666 /dev/null "$LOCK_FOLDER/port-0x303.lock"
run KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace.file" "$DIO_DIAGNOSE"
expect_status 2
expect_in err "the lock file $LOCK_FOLDER/port-0x303.lock is owned by user $(id -u "$DIO_USER")"
expect_in err "without a lock the card is not used"
expect_trace_within "$PWD/trace.file" 0x300 0

# Outside iocard, the bench user can do nothing with the folder.
reset_lock_folder
if as_user touch "$LOCK_FOLDER/port-0x300.lock" 2>/dev/null; then
    fail "a user outside iocard made a lock file"
fi
list_cards 0x300
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
run_as_user KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace.outsider" "$diagnose"
expect_status 2
expect_in err "cannot open the lock file $LOCK_FOLDER/port-0x300.lock (Permission denied); without a lock the card is not used (only root and the members of the group iocard may take one)"
expect_trace_within "$PWD/trace.outsider" 0x300 0
