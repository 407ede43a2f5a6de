# A port read that fails during the diagnosis (EIO from /dev/port, injected with strace into the
# first pread of /dev/port, which is the check that a card answers) is "the card could not be
# reached": exit status 2, the reason on standard error and the JSON error document, never
# "faults found" (exit 1) with an empty report.
settings=(KIVLIB_CARD=0x300 KIVLIB_PORTS=devport)
# Which pread64 of the run is the first on /dev/port: the loader and the libraries make some too.
run strace -f -qq -y -o "$PWD/preads" -e trace=pread64 env "${settings[@]}" "$DIO_DIAGNOSE" --json
expect_status 2
nth=$(grep -n 'pread64([0-9]*</dev/port>' "$PWD/preads" | head -n 1 | cut -d: -f1)
[ -n "$nth" ] || fail "no pread64 of /dev/port in the run: $(cat "$PWD/preads")"
note "the first read of /dev/port is pread64 number $nth"

for json in --json ""; do
    run strace -f -qq -o /dev/null -e trace=pread64 -e inject=pread64:error=EIO:when="$nth" \
        env "${settings[@]}" "$DIO_DIAGNOSE" $json
    expect_status 2
    expect_in err "dio-loopback-diagnose: the card could not be reached: reading port 0x300 through /dev/port failed: Input/output error"
    expect_not_in err "no card answers"
    if [ -n "$json" ]; then
        python3 -c '
import json, sys
document = json.load(sys.stdin)
assert document["error"] == "the card could not be reached: reading port 0x300 through /dev/port failed: Input/output error", document
assert document["result"] == "CARD-LOST", document
' <<<"$OUT" || fail "not the error document: $OUT"
    else
        [ -z "$OUT" ] || fail "a report was printed: $OUT"
    fi
done
