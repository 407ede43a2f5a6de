# realkernel-qemu-args: @cards
# realkernel-timeout: 240
# The diagnosis as root on cards that answer (the emulated cards of qemu/cards.args), through
# ioperm and through /dev/port:
# - on the good cable at 0x300: PASS, exit status 0, every access inside the card's ports, and
#   as many accesses as the card itself counted;
# - on each faulty cable: exactly the report the simulated card gives for the same faults (the
#   "Card:" line aside), with its exit status;
# - --repeat 20 finds nothing intermittent, on the good cable and on a faulty one.
# The accesses of one diagnosis, as the card counts them, are kept as a figure.
# diagnose_like_simulated BASE PORTS [ARGS...]
diagnose_like_simulated() {
    local base=$1 ports=$2
    shift 2
    simulated_report "$base" "$@"
    run KIVLIB_CARD="$base" KIVLIB_PORTS="$ports" "$DIO_DIAGNOSE" "$@"
    expect_simulated_report "the card at $base ($(card_faults "$base")) through $ports"
}

for ports in ioperm devport; do
    before=$(card_accesses 0x300)
    run KIVLIB_CARD=0x300 KIVLIB_PORTS="$ports" KIVLIB_TRACE="$PWD/trace.$ports" "$DIO_DIAGNOSE"
    read -r reads writes <<<"$(card_accesses_since 0x300 "$before")"
    expect_status 0
    [ "$(head -n 1 <<<"$OUT")" = PASS ] || fail "the good cable does not PASS through $ports"
    expect_in out "24 wires: 24 good, 0 faulty"
    expect_trace_within "$PWD/trace.$ports" 0x300
    traced=$(wc -l <"$PWD/trace.$ports")
    [ $((reads + writes)) -eq "$traced" ] ||
        fail "the card counted $reads reads and $writes writes, the trace $traced accesses"
    figure "a diagnosis through $ports on the answering card: $((reads + writes)) port accesses ($reads reads, $writes writes), as traced"

    for base in 0x310 0x320 0x330; do
        diagnose_like_simulated "$base" "$ports"
    done
done

diagnose_like_simulated 0x300 ioperm --repeat 20
expect_not_in out intermittent
diagnose_like_simulated 0x310 ioperm --repeat 20
expect_not_in out intermittent
