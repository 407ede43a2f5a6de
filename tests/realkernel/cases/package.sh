#!/usr/bin/env bash
# Real-kernel case: the Debian package installs, sets itself up, upgrades and goes away cleanly.
#
# What it expects of the suite that runs it:
# - it runs inside the test VM, as root, in a writable throwaway root: it creates users, installs
#   and removes the package and edits /etc, and leaves the root as it found it only when it passes;
# - $DEB is the path of the built package (scripts/build-deb: build-deb/dio-loopback_*.deb);
# - the package's dependencies are already installed in that root (dpkg -i installs none), and
#   the package itself is not;
# - the kernel lets a holder of CAP_SYS_RAWIO take ioperm for the ports 0x300-0x307, so the
#   diagnosis can run on KIVLIB_CARD=0x300 (whatever answers there: it must run and report, PASS
#   or FAIL; an empty bus reads every line high).
#
# What it checks:
# - after dpkg -i: both programs root:iocard mode 0750 with cap_sys_rawio=ep, the group iocard a
#   system group, /etc/dio-loopback/cards a conffile;
# - a member of iocard runs the diagnosis on the card at 0x300 once 0x300 is listed in
#   /etc/dio-loopback/cards, and is refused an unlisted card; a user outside iocard cannot run
#   either program;
# - dpkg -i of the package again (a reinstall, which takes the upgrade path: old prerm and postrm
#   "upgrade", new postinst "configure") keeps owner, mode, capability and the edited card list;
# - dpkg -r leaves only the card list (conffile) and the group; dpkg --purge leaves nothing.
#
# Prints one line per check; exits 0 when all pass, 1 at the first failure.
set -uo pipefail

programs=(/usr/bin/dio-loopback /usr/bin/dio-loopback-diagnose)
cards=/etc/dio-loopback/cards
member=dio-bench
outsider=dio-visitor

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
pass() { echo "ok: $*"; }

# Runs a command as `user`, with the user's groups as a login would give them.
as_user() {
    local user=$1
    shift
    runuser -u "$user" -- "$@"
}

# Both programs are root:iocard mode 0750 with the capability.
check_programs_set_up() {
    local program
    for program in "${programs[@]}"; do
        [ "$(stat -c '%U:%G %a' "$program")" = "root:iocard 750" ] ||
            fail "$program is $(stat -c '%U:%G %a' "$program"), not root:iocard 750 ($1)"
        getcap "$program" | grep -q 'cap_sys_rawio=ep' ||
            fail "$program lacks cap_sys_rawio=ep: '$(getcap "$program")' ($1)"
    done
    pass "both programs root:iocard 0750 with cap_sys_rawio=ep ($1)"
}

[ "$(id -u)" -eq 0 ] || fail "must run as root"
{ [ -n "${DEB:-}" ] && [ -r "$DEB" ]; } || fail "DEB must name the built package, not '${DEB:-}'"
! dpkg-query -W dio-loopback >/dev/null 2>&1 || fail "dio-loopback is installed already"

useradd --create-home "$member" || fail "cannot create the user $member"
useradd --create-home "$outsider" || fail "cannot create the user $outsider"

# Install.
output=$(dpkg -i "$DEB" 2>&1) || fail "dpkg -i: $output"
grep -q 'only root and the group iocard may run them' <<<"$output" ||
    fail "the installation does not say what it set up: $output"
pass "dpkg -i"
check_programs_set_up "installed"
gid=$(getent group iocard | cut -d: -f3)
{ [ -n "$gid" ] && [ "$gid" -lt 1000 ]; } || fail "iocard is not a system group: '$(getent group iocard)'"
dpkg-query -W -f='${Conffiles}\n' dio-loopback | grep -q "^ $cards " ||
    fail "$cards is not a conffile"
pass "the group iocard (gid $gid) and the conffile $cards"

# Who may run what.
adduser --quiet "$member" iocard || fail "cannot add $member to iocard"
echo 0x300 >>"$cards"
out=$(as_user "$member" env KIVLIB_CARD=0x300 dio-loopback-diagnose --json)
status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] ||
    fail "$member's diagnosis on 0x300 exited $status: $out"
grep -q '"result": "\(PASS\|FAIL\)"' <<<"$out" || fail "no diagnosis from $member: $out"
grep -q '"card": "[^"]*0x300' <<<"$out" || fail "the diagnosis is not of the card at 0x300: $out"
pass "a member of iocard diagnoses the card at 0x300 (exit $status)"

out=$(as_user "$member" env KIVLIB_CARD=0x310 dio-loopback-diagnose 2>&1)
status=$?
{ [ "$status" -eq 2 ] && grep -q "$cards" <<<"$out"; } ||
    fail "an unlisted card was not refused (exit $status): $out"
pass "a member of iocard is refused the unlisted card at 0x310"

for program in "${programs[@]}"; do
    out=$(as_user "$outsider" env KIVLIB_CARD=0x300 "$program" --version 2>&1)
    status=$?
    [ "$status" -eq 126 ] || fail "$outsider ran $program (exit $status): $out"
done
pass "a user outside iocard cannot run either program"

# A reinstall, the upgrade path, keeps the set-up and the edited card list.
output=$(dpkg -i "$DEB" 2>&1) || fail "dpkg -i again: $output"
check_programs_set_up "after an upgrade"
grep -qx 0x300 "$cards" || fail "the upgrade lost the edited $cards"
pass "the upgrade keeps the edited $cards"

# Remove: only the conffile stays.
output=$(dpkg -r dio-loopback 2>&1) || fail "dpkg -r: $output"
for program in "${programs[@]}"; do
    [ ! -e "$program" ] || fail "$program is still there after dpkg -r"
    ! dpkg-statoverride --list "$program" >/dev/null || fail "a statoverride of $program is left"
done
[ "$(dpkg-query -W -f='${db:Status-Status}' dio-loopback)" = config-files ] ||
    fail "dio-loopback is not in state config-files after dpkg -r"
[ -f "$cards" ] || fail "dpkg -r removed the conffile $cards"
left=$(dpkg-query -L dio-loopback | grep -v "^$cards\$" | while read -r path; do
    [ -e "$path" ] && [ ! -d "$path" ] && echo "$path"
done)
[ -z "$left" ] || fail "dpkg -r left: $left"
pass "dpkg -r leaves only $cards"

# Purge: nothing stays.
output=$(dpkg --purge dio-loopback 2>&1) || fail "dpkg --purge: $output"
! dpkg-query -W dio-loopback >/dev/null 2>&1 || fail "dpkg still knows dio-loopback after --purge"
[ ! -e /etc/dio-loopback ] || fail "/etc/dio-loopback is still there after --purge"
! getent group iocard >/dev/null || fail "the group iocard is still there after --purge"
pass "dpkg --purge leaves nothing"

userdel --remove "$member" 2>/dev/null
userdel --remove "$outsider" 2>/dev/null
echo "PASS: the package"
