# realkernel-timeout: 120
# No member of iocard can take a running program's locks away: the folder of the cards' locks
# is root:iocard 1770 (sticky, as /run/lock itself is), so only a lock file's owner or root may
# delete or replace it:
# - root's run makes the folder so when it is missing, and the package's tmpfiles.d entry makes
#   it so (systemd-tmpfiles --create, as at boot);
# - while the window, started by root on the card at 0x300, holds the card's locks, the bench
#   user as a member of iocard can neither delete nor replace a lock file, and the member's
#   diagnosis from a copy holding cap_sys_rawio+ep (0x300 listed) is refused, naming the
#   window's PID, before touching a port.
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
rm -rf "$LOCK_FOLDER"
start_program "$PWD/window.log" env QT_QPA_PLATFORM=offscreen KIVLIB_CARD=0x300 \
    KIVLIB_PORTS=ioperm "$DIO_WINDOW"
pid=$STARTED_PID
wait_for_window "$pid"
sed 's/^/   window: /' "$PWD/window.log"
[ "$(card_lock_holder 0x300)" = "$pid" ] ||
    fail "the window (pid $pid) does not hold the card's lock: '$(card_lock_holder 0x300)'"

lock=$LOCK_FOLDER/port-0x300.lock
as_member rm -f "$lock" 2>/dev/null || true
[ -e "$lock" ] || fail "a member of iocard deleted the lock file of a card root's window holds"
as_member touch "$LOCK_FOLDER/planted" && as_member mv -f "$LOCK_FOLDER/planted" "$lock" 2>/dev/null || true
[ "$(stat -c %U "$lock")" = root ] || fail "a member of iocard replaced the lock file of a card root's window holds"
[ "$(card_lock_holder 0x300)" = "$pid" ] || fail "the window no longer holds the card's lock"

list_cards 0x300
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
run_as_member KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace" "$diagnose"
expect_status 2
expect_in err "the card is in use by PID $pid (dio-loopback), which holds port 0x300"
expect_trace_within "$PWD/trace" 0x300 0

[ "$(stat -c '%U:%G %a' "$LOCK_FOLDER")" = "root:iocard 1770" ] ||
    fail "root's run made the folder $(stat -c '%U:%G %a' "$LOCK_FOLDER"), not root:iocard 1770"

kill "$pid"
wait "$pid" 2>/dev/null || true
rm -rf "$LOCK_FOLDER"
run systemd-tmpfiles --create "$DIO_SOURCE/packaging/tmpfiles.conf"
[ "$(stat -c '%U:%G %a' "$LOCK_FOLDER")" = "root:iocard 1770" ] ||
    fail "the tmpfiles.d entry makes the folder $(stat -c '%U:%G %a' "$LOCK_FOLDER"), not root:iocard 1770"
