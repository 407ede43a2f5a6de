# Every access of every trace is inside the card's eight ports, wherever the card is set: the
# lowest and the highest base allowed and bases off an 8-port boundary, through both ways to the
# ports, in repeated and JSON runs.
for run in "0x100 ioperm" "0xfff8 ioperm --direction 2 --repeat 3" "0x301 devport --json" \
    "777 devport --direction 1"; do
    read -r card ports args <<<"$run"
    trace=$PWD/trace.$card
    # shellcheck disable=SC2086
    run KIVLIB_CARD="$card" KIVLIB_PORTS="$ports" KIVLIB_TRACE="$trace" "$DIO_DIAGNOSE" $args
    expect_status 2
    expect_in err "no card answers at $(printf '0x%x' "$card")"
    expect_trace_within "$trace" "$card" 20
done
