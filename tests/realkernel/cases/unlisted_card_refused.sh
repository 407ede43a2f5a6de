#!/usr/bin/env bash
# A privileged copy run by a user other than root reaches only the cards root has listed.
#
# Runs as root in a VM whose real kernel has ioperm and /dev/port. Needs:
#   DIO_DIAGNOSE  the built dio-loopback-diagnose
#   DIO_USER      an unprivileged user to run it as
# and setcap. Expects: with 0x300 listed, KIVLIB_CARD=0xcf8 (the PCI configuration ports, 0xcf9
# resets the PC) is refused with exit status 2, naming /etc/dio-loopback/cards and the line to
# add, and the machine lives on; with no list at all the reason says there is none; a list
# writable by its group is refused; the listed card is reached (exit status 0 or 1).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=lib/privileged_copy.sh
source "$here/lib/privileged_copy.sh"
trap case_cleanup EXIT

diagnose=$(privileged_copy "$DIO_DIAGNOSE" dio-loopback-diagnose)

expect_refused() {
    local card=$1 told=$2 status
    set +e
    as_user env KIVLIB_CARD="$card" KIVLIB_PORTS=ioperm "$diagnose" >/dev/null 2>"$CASE_DIR/err"
    status=$?
    set -e
    [ "$status" -eq 2 ] || fail "KIVLIB_CARD=$card: status $status, not 2: $(cat "$CASE_DIR/err")"
    grep -qF "$told" "$CASE_DIR/err" || fail "KIVLIB_CARD=$card said: $(cat "$CASE_DIR/err")"
}

list_cards 0x300
expect_refused 0xcf8 "this card is not one of them; to allow it, root adds the line: 0xcf8"
grep -qF "/etc/dio-loopback/cards" "$CASE_DIR/err" || fail "the file is not named"

chmod 664 /etc/dio-loopback/cards
expect_refused 0x300 "is writable by its group (mode 0664)"

rm -f /etc/dio-loopback/cards
expect_refused 0x300 "there is no such list"

list_cards 0x300
set +e
as_user env KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm "$diagnose" >/dev/null 2>"$CASE_DIR/err"
status=$?
set -e
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] || fail "the listed card: status $status: $(cat "$CASE_DIR/err")"
echo "PASS: only listed cards are reached"
