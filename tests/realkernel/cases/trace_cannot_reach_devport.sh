#!/usr/bin/env bash
# KIVLIB_TRACE=/dev/port must never write the trace's text into the PC's ports.
#
# Runs as root in a VM whose real kernel has ioperm and /dev/port. Needs:
#   DIO_DIAGNOSE  the built dio-loopback-diagnose
#   DIO_USER      an unprivileged user to run it as
# and setcap. Expects: a copy granted CAP_SYS_RAWIO, run by the user on a listed card 0x300 with
# KIVLIB_TRACE=/dev/port, reports "cannot open trace file /dev/port: Operation not permitted",
# runs the diagnosis to its end (exit status 0 or 1: with no card fitted the lines read 1) and
# the machine lives on. Run as root itself, the same holds.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=lib/privileged_copy.sh
source "$here/lib/privileged_copy.sh"
trap case_cleanup EXIT

diagnose=$(privileged_copy "$DIO_DIAGNOSE" dio-loopback-diagnose)
list_cards 0x300

for who in user root; do
    run=(env KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE=/dev/port "$diagnose")
    set +e
    if [ "$who" = user ]; then as_user "${run[@]}" >"$CASE_DIR/out" 2>"$CASE_DIR/err"; else
        "${run[@]}" >"$CASE_DIR/out" 2>"$CASE_DIR/err"; fi
    status=$?
    set -e
    grep -q "cannot open trace file /dev/port: Operation not permitted; going on without it" \
        "$CASE_DIR/err" || fail "$who: the trace was not refused: $(cat "$CASE_DIR/err")"
    [ "$status" -eq 0 ] || [ "$status" -eq 1 ] ||
        fail "$who: the diagnosis ended with status $status: $(cat "$CASE_DIR/err")"
    grep -q "line tests" "$CASE_DIR/out" || fail "$who: no report"
done
echo "PASS: the trace cannot reach /dev/port"
