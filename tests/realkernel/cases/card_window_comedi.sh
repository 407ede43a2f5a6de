# realkernel-qemu-args: @cards
# realkernel-timeout: 300
# The window under Xvfb on cards that answer (the emulated cards of qemu/cards.args) through the
# kernel's Comedi 8255 driver, run by the bench user as a member of iocard holding no capability:
# - on the good cable (/dev/comedi0 at 0x300), an automatic walk of 48 steps in which every
#   word read back equals the walking bit written;
# - on a faulty cable (/dev/comedi1 at 0x310), one click in manual mode shows the readouts and
#   bit labels that the simulated card with the same cable shows for the same click.
# shellcheck source=../card_window.sh
source "$DIO_REALKERNEL/card_window.sh"
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
comedi_attach_card /dev/comedi0 0x300
comedi_attach_card /dev/comedi1 0x310
WINDOW_PROGRAM=$(program_copy "$DIO_WINDOW")

start_window comedi:/dev/comedi0 "$PWD/trace.walk" "${MEMBER_COMMAND[@]}"
automatic_walk 0x300
end_window

faults=$(card_faults 0x310)
start_window "sim:$faults" "$PWD/trace.sim" "${MEMBER_COMMAND[@]}"
manual_click_screen 8 "$PWD/sim"
end_window
start_window comedi:/dev/comedi1 "$PWD/trace.card" "${MEMBER_COMMAND[@]}"
manual_click_screen 8 "$PWD/card"
end_window
# Comedi's card shows its ports at 0x300 whatever its base.
[ "$(tail -n 3 "$PWD/trace.card" | awk '{ print $4 }')" = "$(tail -n 3 "$PWD/trace.sim" | awk '{ print $4 }')" ] ||
    fail "the click read other bytes on the card than on the simulated card"
cmp -s "$PWD/sim" "$PWD/card" ||
    fail "after the click the window on the card at 0x310 ($faults) shows other readouts or labels than on the simulated card"
note "a click on bit 8 with the cable $faults: the card's window shows what the simulated card's does"
