# realkernel-qemu-args: @cards
# One script of register accesses (registers.ports, made by realkernel_port_script through the
# port library) read back alike on the simulated card and on the emulated card at 0x300 through
# ioperm, /dev/port and the kernel's Comedi 8255 driver (run by a member of iocard): the chips'
# rules and the Comedi driver's own state (its copy of the latches, port C rewritten whole on a
# bit set/reset, a mode set of several instructions) give the same bytes as the simulated chip.
[ -x "$DIO_BUILD/tests/realkernel/realkernel_port_script" ] || fail "realkernel_port_script is not built"
# Copies the bench user may read and run.
script=$(program_copy "$DIO_BUILD/tests/realkernel/realkernel_port_script")
ports=$PWD/registers.ports
install -m 644 "$DIO_REALKERNEL/registers.ports" "$ports"
# run takes its standard input from /dev/null: the script is handed in by a shell of its own.
run_script() {  # run_script [WORDS...]: the words before the script's own (VAR=value, a user's)
    run "$@" sh -c 'exec "$0" <"$1"' "$script" "$ports"
}
run_script KIVLIB_CARD=sim
expect_status 0
expected=$OUT
[ "$(wc -l <<<"$expected")" -ge 40 ] || fail "the script read too little on the simulated card"
same_as_simulated() {  # same_as_simulated WHAT: the last run read what the simulated card did
    expect_status 0
    [ "$OUT" = "$expected" ] ||
        fail "$1 reads otherwise than the simulated card:"$'\n'"$(diff <(echo "$expected") <(echo "$OUT"))"
    note "$1: every read as on the simulated card"
}
run_script KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm
same_as_simulated "the card at 0x300 through ioperm"
run_script KIVLIB_CARD=0x300 KIVLIB_PORTS=devport
same_as_simulated "the card at 0x300 through /dev/port"
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
comedi_attach_card /dev/comedi0 0x300
run_script "${MEMBER_COMMAND[@]}" KIVLIB_CARD=comedi:/dev/comedi0
same_as_simulated "the card at 0x300 through Comedi"
