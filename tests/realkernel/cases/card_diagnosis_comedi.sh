# realkernel-qemu-args: @cards
# realkernel-timeout: 300
# The diagnosis through the kernel's Comedi 8255 driver on cards that answer (the emulated cards
# of qemu/cards.args, one legacy node each: `comedi_config /dev/comediN 8255 BASE,BASE+4`), run
# by the bench user as a member of iocard holding no capability:
# - on the good cable: PASS, exit status 0, every access of the trace inside the card's ports;
# - on each faulty cable: exactly the report the simulated card gives for the same faults (the
#   "Card:" line aside), with its exit status;
# - --repeat 20 finds nothing intermittent.
# The Comedi calls of one diagnosis (the instructions it hands the kernel, traced by strace)
# and the port accesses the driver makes for them (counted by the card) are kept as a figure.
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
diagnose=$(program_copy "$DIO_DIAGNOSE")
node=0
for base in 0x300 0x310 0x320 0x330; do
    comedi_attach_card "/dev/comedi$node" "$base"
    node=$((node + 1))
done

# diagnose_like_simulated NODE BASE [ARGS...]: the card at BASE through Comedi's NODE.
diagnose_like_simulated() {
    local node=$1 base=$2
    shift 2
    simulated_report "$base" "$@"
    run_as_member KIVLIB_CARD="comedi:$node" "$diagnose" "$@"
    expect_in out "Card: Comedi device $node (driver 8255, board 8255)"
    expect_simulated_report "the card at $base ($(card_faults "$base")) through Comedi"
}

before=$(card_accesses 0x300)
run strace -f -qq -e trace=ioctl -o "$PWD/ioctls" "${MEMBER_COMMAND[@]}" \
    KIVLIB_CARD=comedi:/dev/comedi0 KIVLIB_TRACE="$PWD/trace" "$diagnose"
read -r reads writes <<<"$(card_accesses_since 0x300 "$before")"
expect_status 0
[ "$(head -n 1 <<<"$OUT")" = PASS ] || fail "the good cable does not PASS through Comedi"
expect_in out "24 wires: 24 good, 0 faulty"
expect_trace_within "$PWD/trace" 0x300
# The instructions handed to the kernel once both subdevices are locked, until the first is
# unlocked: the diagnosis itself, without the checks at opening. One COMEDI_INSN or
# COMEDI_INSNLIST is one comedi_dio_bitfield2, comedi_dio_config or comedi_do_insnlist.
calls=$(awk '/COMEDI_UNLOCK/ { done = 1 } !done && /COMEDI_LOCK/ { n = 0 }
    !done && /COMEDI_INSN(LIST)?,/ { n++ } END { print n + 0 }' "$PWD/ioctls")
traced=$(wc -l <"$PWD/trace")
((calls > 0)) || fail "strace saw no Comedi instruction:"$'\n'"$(head -n 20 "$PWD/ioctls")"
figure "a diagnosis through Comedi on the answering card: $traced register accesses of the program, $calls Comedi calls, $((reads + writes)) port accesses by the kernel's driver ($reads reads, $writes writes)"

for node in 1 2 3; do
    diagnose_like_simulated "/dev/comedi$node" "0x3${node}0"
done
diagnose_like_simulated /dev/comedi0 0x300 --repeat 20
expect_not_in out intermittent
