# realkernel-qemu-args: @cards
# realkernel-timeout: 240
# The cable station (--station) on the emulated cards, its standard input scripted as a barcode
# scanner types, as root through ioperm on the faulty cable at 0x310 and as a member of iocard
# through Comedi on the good cable at 0x300:
# - each cable's verdict as the station gives it on the simulated card with the same faults
#   (the lines of its records aside), a serial with a control character refused untested;
# - each cable recorded in the history, with its serial;
# - every line an input between cables: the traced accesses begin with the control word 0x9b
#   of both chips, have it again after each cable and end with it, and the card counted as many
#   accesses as were traced;
# - SIGTERM while the station waits for the next cable ends it with 143.
printf 'LBC-1\n\nLB\tC-2\nLBC-3\n' >"$PWD/scanned"
# The history in a folder of root's alone (the case's own folder is anyone's to write).
mkdir -m 0700 "$PWD/records"

# station_output: the last run's output without its first line and its records' lines.
station_output() {
    sed -e '1d' -e '/^  record .* kept$/d' -e '/^  not recorded: /d' <<<"$OUT"
}
# expect_inputs_between TRACE BASE CABLES: both chips of the card at BASE set all inputs before
# the first of CABLES cables, after each and at the end.
expect_inputs_between() {
    local accesses count first second
    first=$(printf 'out 0x%x 0x9b' $(($2 + 3))) second=$(printf 'out 0x%x 0x9b' $(($2 + 7)))
    accesses=$(awk '{ print $2, $3, $4 }' "$1")
    count=$(awk -v a="$first" -v b="$second" 'prev == a && $0 == b { n++ } { prev = $0 }
        END { print n + 0 }' <<<"$accesses")
    [ "$count" -eq $(($3 + 1)) ] ||
        fail "both chips were set all inputs $count times, not $(($3 + 1)), around $3 cables"
    [ "$(head -n 2 <<<"$accesses" | tr '\n' ' ')" = "$first $second " ] ||
        fail "the station's first accesses are not both chips set all inputs"
    [ "$(tail -n 2 <<<"$accesses" | tr '\n' ' ')" = "$first $second " ] ||
        fail "the station's last accesses are not both chips set all inputs"
    note "both chips all inputs at the start and after each cable ($3)"
}

# ---- Root, ioperm, the faulty cable at 0x310 -------------------------------------------------
faults=$(card_faults 0x310)
run KIVLIB_CARD="sim:$faults" KIVLIB_HISTORY=off \
    sh -c 'exec "$0" --station <"$1"' "$DIO_DIAGNOSE" "$PWD/scanned"
expect_status 0
simulated=$(station_output)
before=$(card_accesses 0x310)
run KIVLIB_CARD=0x310 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace.ioperm" \
    KIVLIB_HISTORY="$PWD/records/history.db" \
    sh -c 'exec "$0" --station --serial DIO48-GOLDEN <"$1"' "$DIO_DIAGNOSE" "$PWD/scanned"
read -r reads writes <<<"$(card_accesses_since 0x310 "$before")"
expect_status 0
station_output >"$PWD/emulated.out"
echo "$simulated" >"$PWD/simulated.out"
cmp -s "$PWD/simulated.out" "$PWD/emulated.out" ||
    fail "the station on the emulated card does not say what it says on the simulated one:"$'\n'"$(diff "$PWD/simulated.out" "$PWD/emulated.out")"
expect_in out "cable LBC-1: FAIL: 3 of 24 wires faulty: A.5, B.0, B.1"
expect_in out "Not tested: the cable's serial holds a control character"
expect_in out "Station ended at the end of input: 3 cables tested, 0 passed, 3 failed"
expect_trace_within "$PWD/trace.ioperm" 0x310
expect_inputs_between "$PWD/trace.ioperm" 0x310 3
traced=$(wc -l <"$PWD/trace.ioperm")
[ $((reads + writes)) -eq "$traced" ] ||
    fail "the card counted $reads reads and $writes writes, the trace $traced accesses"
run KIVLIB_HISTORY="$PWD/records/history.db" "$DIO_DIAGNOSE" --history --csv
expect_status 0
# Newest first: the serial, the cable, the card's setting and the result of each.
[ "$(awk -F, 'NR > 1 { print $3 "/" $4 "/" $8 "/" $10 }' <<<"$OUT" | tr '\n' ' ')" = \
    "DIO48-GOLDEN/LBC-3/0x310/FAIL DIO48-GOLDEN//0x310/FAIL DIO48-GOLDEN/LBC-1/0x310/FAIL " ] ||
    fail "the history does not hold the three cables' records as the station ran them"

# ---- A member of iocard, Comedi, the good cable at 0x300 -------------------------------------
diagnose=$(program_copy "$DIO_DIAGNOSE")
comedi_attach_card /dev/comedi0 0x300
printf 'LBC-7\n' >"$PWD/one"
chmod 0644 "$PWD/one"
run_as_member KIVLIB_CARD=comedi:/dev/comedi0 KIVLIB_TRACE="$PWD/trace.comedi" KIVLIB_HISTORY=off \
    sh -c 'exec "$0" --station <"$1"' "$diagnose" "$PWD/one"
expect_status 0
expect_in out "cable LBC-7: PASS: 24 wires good, 48 line tests"
expect_inputs_between "$PWD/trace.comedi" 0x300 1

# ---- SIGTERM while the station waits ---------------------------------------------------------
mkfifo "$PWD/scanner"
start_program "$PWD/station.log" env KIVLIB_CARD=0x310 KIVLIB_PORTS=ioperm KIVLIB_HISTORY=off \
    KIVLIB_TRACE="$PWD/trace.waiting" sh -c 'exec "$0" --station <"$1"' "$DIO_DIAGNOSE" \
    "$PWD/scanner"
station=$STARTED_PID
exec 7>"$PWD/scanner"
echo LBC-8 >&7
for ((t = 0; t < 300; t++)); do
    grep -q '^cable LBC-8: ' "$PWD/station.log" && break
    sleep 0.1
done
grep -q '^cable LBC-8: FAIL' "$PWD/station.log" || fail "no verdict for LBC-8:"$'\n'"$(cat "$PWD/station.log")"
kill -TERM "$station"
status=0
wait "$station" || status=$?
exec 7>&-
[ "$status" -eq 143 ] || fail "the station ended with $status, not 143, on SIGTERM"
grep -q '^Station ended by SIGTERM: 1 cable tested' "$PWD/station.log" ||
    fail "the station did not say it ended by SIGTERM:"$'\n'"$(cat "$PWD/station.log")"
expect_inputs_between "$PWD/trace.waiting" 0x310 1
note "SIGTERM between cables: status 143, every line an input"
