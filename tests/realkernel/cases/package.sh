# realkernel-timeout: 300
# The Debian package ($DIO_DEB), installed with dpkg in the VM's throwaway root: both programs
# root:iocard mode 0750 holding cap_sys_rawio=ep, iocard a system group, the card list a
# conffile, and the shared history's connection file a conffile root:iocard 0640 that names no
# database; a user outside iocard cannot run either program; once in iocard, the bench user
# runs the diagnosis on the card at 0x300 listed in /etc/dio-loopback/cards (through the real
# ioperm the package's capability grants: no card answers there) and is refused the unlisted
# 0x310; a reinstall (the upgrade path: old prerm and postrm "upgrade", new postinst
# "configure") keeps owner, mode, capability, the edited card list and connection file; the
# folder of the cards' locks is made at once, root:iocard 1770, from the package's tmpfiles.d
# entry; dpkg -r leaves only the two conffiles, dpkg --purge nothing of the package's own, but
# the group iocard stays with its members (libcomedi0 makes it too, and udev gives the Comedi
# nodes to it). Started as the desktop entry starts it, through its launcher under Xvfb: a user
# outside iocard is told why in a dialog (and on standard error), one added to iocard after the
# session began is told to log in again, and a member's launcher becomes the window program.
# The bench's history, /var/lib/dio-loopback (root:iocard 2770, history.db 0660), is made by
# the package; the member's diagnosis is recorded there as that user, and the history stays
# through remove and purge.
programs=(/usr/bin/dio-loopback /usr/bin/dio-loopback-diagnose)
cards=/etc/dio-loopback/cards
shared_history=/etc/dio-loopback/history.conf

[ -n "${DIO_DEB:-}" ] && [ -r "$DIO_DEB" ] || fail "no package to install: DIO_DEB='${DIO_DEB:-}'"
run dpkg-deb --field "$DIO_DEB" Package Version Depends
# The VM's root starts as a machine that never had the package, whatever this machine has
# had: an earlier installation or cmake --install may have left it, its group or a card list.
run dpkg-query -W dio-loopback
[ "$STATUS" -ne 0 ] || run dpkg --purge dio-loopback
rm -rf /etc/dio-loopback
if getent group iocard >/dev/null; then
    run groupdel iocard
    expect_status 0
fi
rm -rf /run/lock/dio-loopback /var/lib/dio-loopback
history=/var/lib/dio-loopback/history.db

# The records in the bench's history: "RESULT USER SETTING SIMULATED" per record, oldest first.
history_records=(python3 -c '
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
for row in db.execute("SELECT result, user_name, card_setting, simulated FROM records ORDER BY started_us"):
    print(*row)
' "$history")

# How many records of the bench's history are not sent to the shared history yet.
history_unsent=(python3 -c '
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
print(db.execute("SELECT count(*) FROM records WHERE sent = 0").fetchone()[0])
' "$history")

# Both programs set up as the package's postinst sets them up; WHEN says after what.
expect_set_up() {
    local when=$1 program
    for program in "${programs[@]}"; do
        [ "$(stat -c '%U:%G %a' "$program")" = "root:iocard 750" ] ||
            fail "$program is $(stat -c '%U:%G %a' "$program"), not root:iocard 750 ($when)"
        run getcap "$program"
        expect_in out "cap_sys_rawio=ep"
    done
    note "both programs root:iocard 0750 with cap_sys_rawio=ep ($when)"
}

# man-db's trigger would rebuild the index of every manual page of the machine, which takes
# minutes in this VM and is no part of the package: switched off as an administrator can
# (debconf's man-db/auto-update false).
rm -f /var/lib/man-db/auto-update
run dpkg -i "$DIO_DEB"
expect_status 0
expect_in out "dio-loopback: created the system group iocard"
expect_in out "only root and the group iocard may run them"
expect_set_up "installed"
gid=$(getent group iocard | cut -d: -f3)
[ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "iocard is not a system group: $(getent group iocard)"
run dpkg-query -W -f='${Conffiles}\n' dio-loopback
expect_in out " $cards "
expect_in out " $shared_history "
# The connection file: for root and the group iocard alone, and naming no database as shipped.
expect_shared_history_file() {
    [ "$(stat -c '%U:%G %a' "$shared_history")" = "root:iocard 640" ] ||
        fail "$shared_history is $(stat -c '%U:%G %a' "$shared_history"), not root:iocard 640 ($1)"
}
expect_shared_history_file "installed"
! grep -v '^[[:space:]]*\(#\|$\)' "$shared_history" || fail "$shared_history names a database"
[ -f /usr/lib/tmpfiles.d/dio-loopback.conf ] || fail "no tmpfiles.d entry"
[ "$(stat -c '%U:%G %a' /run/lock/dio-loopback)" = "root:iocard 1770" ] ||
    fail "the lock folder is $(stat -c '%U:%G %a' /run/lock/dio-loopback 2>&1), not root:iocard 1770"
[ "$(stat -c '%U:%G %a' /var/lib/dio-loopback)" = "root:iocard 2770" ] ||
    fail "the history's folder is $(stat -c '%U:%G %a' /var/lib/dio-loopback 2>&1), not root:iocard 2770"
[ "$(stat -c '%U:%G %a' "$history")" = "root:iocard 660" ] ||
    fail "the history is $(stat -c '%U:%G %a' "$history" 2>&1), not root:iocard 660"
# dio-loopback-attach, root's, and its unit, enabled for boot and clean by systemd-analyze.
[ "$(stat -c '%U:%G %a' /usr/sbin/dio-loopback-attach)" = "root:root 755" ] ||
    fail "/usr/sbin/dio-loopback-attach is $(stat -c '%U:%G %a' /usr/sbin/dio-loopback-attach)"
unit=/lib/systemd/system/dio-loopback-attach.service
run systemd-analyze verify "$unit"
expect_status 0
[ -z "$OUT$ERR" ] || fail "systemd-analyze verify is not clean"
[ "$(readlink /etc/systemd/system/multi-user.target.wants/dio-loopback-attach.service)" = "$unit" ] ||
    fail "the unit is not enabled for multi-user.target"
# With nothing to attach it attaches nothing and says so.
run dio-loopback-attach
expect_status 0
expect_in out "no attach lines in $cards; nothing to attach"

# Outside iocard (as /etc/group has it, not only in this process) neither program starts.
! id -nG "$DIO_USER" | grep -qw iocard || fail "$DIO_USER is in iocard already"
for program in "${programs[@]}"; do
    run_as_user_in_groups KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/outsider-trace" "$program" --version
    expect_status 126
    expect_in err "Permission denied"
done
expect_trace_within "$PWD/outsider-trace" 0x300 0

# The desktop entry's launcher, in an X display standing for the bench user's desktop.
# shellcheck source=../../e2e/x_session.sh
source "$DIO_SOURCE/tests/e2e/x_session.sh"
x_session_start || fail "Xvfb did not start"
STARTED_PIDS+=("$X_SESSION_PID")
chmod 755 "$X_SESSION_DIR"
chmod 644 "$XAUTHORITY"
launcher=/usr/libexec/dio-loopback/dio-loopback-launch
entry=/usr/share/applications/dio-loopback.desktop
grep -qx "Exec=$launcher" "$entry" || fail "$entry does not start $launcher: $(grep Exec= "$entry")"
# expect_launcher_dialog LOG REASON: the launcher last started shows its dialog, says REASON on
# standard error, waits for the dialog to be closed and then ends with status 1.
expect_launcher_dialog() {
    local log=$1 reason=$2 dialog="" status=0
    for _ in $(seq 120); do
        dialog=$(xdotool search --onlyvisible --name '^DIO loop-back test$' 2>/dev/null | head -n 1) || true
        [ -n "$dialog" ] && break
        kill -0 "$STARTED_PID" 2>/dev/null || {
            sed 's/^/   launcher: /' "$log"
            fail "the launcher ended before its dialog appeared"
        }
        sleep 0.5
    done
    sed 's/^/   launcher: /' "$log"
    [ -n "$dialog" ] || fail "the launcher's dialog did not appear"
    grep -qF "dio-loopback-launch: $reason" "$log" || fail "the launcher does not say: $reason"
    sleep 1
    kill -0 "$STARTED_PID" 2>/dev/null || fail "the launcher did not wait for its dialog to be closed"
    # No window manager: the dialog is given the focus, then Return presses its Close button.
    xdotool windowfocus --sync "$dialog"
    xdotool key Return
    wait "$STARTED_PID" || status=$?
    [ "$status" -eq 1 ] || fail "the launcher ended with status $status, not 1, once its dialog was closed"
    note "the launcher's dialog says: $reason"
}
start_program "$PWD/launch-outsider.log" as_user "$launcher"
expect_launcher_dialog "$PWD/launch-outsider.log" \
    "only root and the members of the group iocard may run /usr/bin/dio-loopback, and $DIO_USER is not one of them. An administrator adds this user with: sudo adduser $DIO_USER iocard"

# A member of iocard, with the card listed as an administrator lists it.
run adduser --quiet "$DIO_USER" iocard
expect_status 0
# Added, in a session from before: the launcher says to log in again; logged in again (the groups
# /etc/group gives), it becomes the window program.
start_program "$PWD/launch-stale.log" as_user "$launcher"
expect_launcher_dialog "$PWD/launch-stale.log" \
    "$DIO_USER was added to the group iocard after this session began, so the session does not hold it yet: log out and in again"
start_program "$PWD/launch-member.log" "${USER_IN_GROUPS_COMMAND[@]}" KIVLIB_CARD=sim "$launcher"
window=""
for _ in $(seq 120); do
    window=$(xdotool search --onlyvisible --name '^Vornel' 2>/dev/null | head -n 1) || true
    [ -n "$window" ] && break
    kill -0 "$STARTED_PID" 2>/dev/null || {
        sed 's/^/   launcher: /' "$PWD/launch-member.log"
        fail "the member's launcher ended before a window appeared"
    }
    sleep 0.5
done
[ -n "$window" ] || fail "the member's launcher showed no window"
[ "$(xdotool getwindowpid "$window")" = "$STARTED_PID" ] ||
    fail "the window is not the launcher's own process: it did not become the window program"
kill -TERM "$STARTED_PID"
wait "$STARTED_PID" || true
note "a member's launcher became the window program"
echo 0x300 >>"$cards"
# A shared history named (the group reads the file), its server not there: the record is kept
# in the bench's history, unsent, and one line says so.
echo "host=/run/dio-loopback-no-server dbname=benches" >>"$shared_history"
run_as_user_in_groups KIVLIB_CARD=0x300 KIVLIB_TRACE="$PWD/trace" dio-loopback-diagnose --json
expect_status 2
expect_in out '"error": "no card answers at 0x300 (card at 0x300, ports reached through ioperm)'
expect_in out '"result": "NO-CARD-ANSWERS"'
expect_in out '"kept": true'
expect_in err "no card answers at 0x300"
expect_not_in err "record was not kept"
expect_in err "the record is kept in the local history, unsent: the shared history named in $shared_history could not be reached"
expect_in out '"shared": {'
expect_in out '"sent": false'
expect_not_in err "dbname=benches"
expect_trace_within "$PWD/trace" 0x300 20
# Kept as the member, in the bench's history: the file stays root's, shared with the group.
run "${history_records[@]}"
expect_status 0
[ "$OUT" = "NO-CARD-ANSWERS $DIO_USER 0x300 0" ] || fail "the history holds: $OUT"
run "${history_unsent[@]}"
[ "$OUT" = 1 ] || fail "the history holds $OUT unsent records, not 1"
[ "$(stat -c '%U:%G %a' "$history")" = "root:iocard 660" ] ||
    fail "the history is $(stat -c '%U:%G %a' "$history") after the member's run"

run_as_user_in_groups KIVLIB_CARD=0x310 KIVLIB_TRACE="$PWD/unlisted-trace" dio-loopback-diagnose
expect_status 2
expect_in err "KIVLIB_CARD=0x310: users other than root reach only the cards that root lists in $cards"
expect_in err "root adds the line: 0x310"
expect_trace_within "$PWD/unlisted-trace" 0x310 0

# A reinstall takes the upgrade path and keeps the set-up and the edited card list.
run dpkg -i "$DIO_DEB"
expect_status 0
expect_set_up "reinstalled"
grep -qx 0x300 "$cards" || fail "the reinstall lost the edited $cards"
grep -qx "host=/run/dio-loopback-no-server dbname=benches" "$shared_history" ||
    fail "the reinstall lost the edited $shared_history"
expect_shared_history_file "reinstalled"
run_as_user_in_groups KIVLIB_CARD=0x300 dio-loopback-diagnose
expect_status 2
expect_in err "no card answers at 0x300 (card at 0x300, ports reached through ioperm)"
run "${history_records[@]}"
[ "$(wc -l <<<"$OUT")" -eq 2 ] || fail "the history holds after the reinstall: $OUT"
# Root records into the files the member's runs made (the log beside the history is the
# member's, 0660): root joins the history's group before it gives up its capabilities.
run KIVLIB_CARD=0x300 dio-loopback-diagnose --json
expect_status 2
expect_in out '"kept": true'
expect_not_in err "record was not kept"
# The shared history the connection file names has no server here: --history says so, and
# --local reads the bench's own.
run_as_user_in_groups dio-loopback-diagnose --history
expect_status 2
expect_in err "could not be reached"
expect_in err "; --local reads this bench's own history"
# Read back as the member reads it, newest first: root's run, then the member's two.
run_as_user_in_groups dio-loopback-diagnose --history --local --csv
expect_status 0
users=$(tail -n +2 <<<"$OUT" | cut -d, -f7,8,10 | paste -sd ' ')
[ "$users" = "root,0x300,NO-CARD-ANSWERS $DIO_USER,0x300,NO-CARD-ANSWERS $DIO_USER,0x300,NO-CARD-ANSWERS" ] ||
    fail "--history lists: $OUT"

# Remove: only the conffile stays (and the group, with its members, for a later install).
run dpkg -r dio-loopback
expect_status 0
for program in "${programs[@]}"; do
    [ ! -e "$program" ] || fail "$program is still there after dpkg -r"
    ! dpkg-statoverride --list "$program" >/dev/null || fail "a statoverride of $program is left"
done
[ "$(dpkg-query -W -f='${db:Status-Status}' dio-loopback)" = config-files ] ||
    fail "dio-loopback is not in the state config-files after dpkg -r"
grep -qx 0x300 "$cards" || fail "dpkg -r removed or changed the conffile $cards"
expect_shared_history_file "removed"
left=$(dpkg-query -L dio-loopback | while read -r path; do
    [ "$path" = "$cards" ] || [ "$path" = "$shared_history" ] || [ ! -e "$path" ] ||
        [ -d "$path" ] || echo "$path"
done)
[ -z "$left" ] || fail "dpkg -r left: $left"
getent group iocard >/dev/null || fail "dpkg -r removed the group iocard"
run "${history_records[@]}"
[ "$(wc -l <<<"$OUT")" -eq 3 ] || fail "dpkg -r changed the history: $OUT"

# Purge: nothing of the package's own stays; the group iocard, which Comedi's nodes belong to,
# stays with its members.
run dpkg --purge dio-loopback
expect_status 0
expect_in out "the bench's history is kept in /var/lib/dio-loopback"
run dpkg-query -W dio-loopback
[ "$STATUS" -ne 0 ] || fail "dpkg still knows dio-loopback after --purge"
[ ! -e /etc/dio-loopback ] || fail "/etc/dio-loopback is still there after --purge"
! dpkg-statoverride --list "$shared_history" >/dev/null ||
    fail "the statoverride of $shared_history is left after --purge"
[ ! -e /run/lock/dio-loopback ] || fail "the lock folder is still there after --purge"
getent group iocard >/dev/null || fail "dpkg --purge removed the group iocard"
id -nG "$DIO_USER" | grep -qw iocard || fail "$DIO_USER is no longer in iocard after --purge"
[ ! -e /etc/systemd/system/multi-user.target.wants/dio-loopback-attach.service ] ||
    fail "the unit is still enabled after --purge"
# The bench's records are not the package's: they stay.
run "${history_records[@]}"
[ "$(wc -l <<<"$OUT")" -eq 3 ] || fail "dpkg --purge changed the history: $OUT"
