# realkernel-qemu-args: @cards
# realkernel-timeout: 300
# The window under Xvfb on cards that answer (the emulated cards of qemu/cards.args), run by the
# bench user (a member of iocard) from a copy holding cap_sys_rawio+ep, the cards listed,
# through ioperm:
# - on the good cable at 0x300, an automatic walk of 48 steps (bits 0 to 23 driven from channel
#   1, then from channel 2) in which every word read back equals the walking bit written;
# - on a faulty cable (0x310), one click in manual mode shows the readouts and bit labels that
#   the simulated card with the same cable shows for the same click.
# shellcheck source=../card_window.sh
source "$DIO_REALKERNEL/card_window.sh"
list_cards 0x300 0x310
WINDOW_PROGRAM=$(program_copy "$DIO_WINDOW" cap_sys_rawio+ep)

start_window 0x300 "$PWD/trace.walk" "${MEMBER_COMMAND[@]}" KIVLIB_PORTS=ioperm
automatic_walk 0x300
end_window
expect_trace_within "$PWD/trace.walk" 0x300

faults=$(card_faults 0x310)
start_window "sim:$faults" "$PWD/trace.sim" "${USER_COMMAND[@]}"
manual_click_screen 8 "$PWD/sim"
end_window
start_window 0x310 "$PWD/trace.card" "${MEMBER_COMMAND[@]}" KIVLIB_PORTS=ioperm
manual_click_screen 8 "$PWD/card"
end_window
expect_trace_within "$PWD/trace.card" 0x310
[ "$(tail -n 3 "$PWD/trace.card" | awk '{ print $4 }')" = "$(tail -n 3 "$PWD/trace.sim" | awk '{ print $4 }')" ] ||
    fail "the click read other bytes on the card than on the simulated card"
cmp -s "$PWD/sim" "$PWD/card" ||
    fail "after the click the window on the card at 0x310 ($faults) shows other readouts or labels than on the simulated card"
note "a click on bit 8 with the cable $faults: the card's window shows what the simulated card's does"
