# realkernel-qemu-args: @cards
# realkernel-timeout: 240
# --list and the card found by itself, on cards that answer (the emulated cards of
# qemu/cards.args), for the bench user as a member of iocard:
# - with one card attached to the kernel's Comedi 8255 driver by dio-loopback-attach from the
#   card list's line "attach 0x300" (as /dev/comedi0), --list shows it usable and a run with no
#   card set uses it: PASS, exit status 0;
# - with a second attached the same way (0x310 as /dev/comedi1, so that the record says where
#   the 8255 driver's ports are) and two raw cards root lists (0x320, 0x330),
#   --list shows all four with the setting that chooses each, the Comedi ones usable; a run with
#   no card set uses none and names them; --card chooses one, whose report is the simulated
#   card's for its cable (the "Card:" line aside);
#   the bash completion of --card offers the four;
# - from a copy holding cap_sys_rawio+ep the listed raw cards are usable too, and --card 0x330
#   reports what the simulated card with that cable does.
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
diagnose=$(program_copy "$DIO_DIAGNOSE")
# The attach program's record of what it attached goes with the card when the case ends.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'rm -rf /run/dio-loopback; '"$suite_exit" EXIT
# The modules are loaded first, as dio-loopback-attach would load them, and the program finds
# them loaded (attach_card_list checks that it loads them itself).
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
list_cards "attach 0x300"
COMEDI_ATTACHED+=(/dev/comedi0)
run "$DIO_BUILD/dio-loopback-attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)"
chgrp iocard /dev/comedi0 && chmod 0660 /dev/comedi0

run_as_member "$diagnose" --list
expect_status 0
expect_in out "1 card found:"
expect_in out "comedi:/dev/comedi0  usable"
expect_in out "With KIVLIB_CARD unset, a run uses comedi:/dev/comedi0."
run_as_member "$diagnose"
expect_status 0
[ "$(head -n 1 <<<"$OUT")" = PASS ] || fail "the card found by itself does not PASS"
expect_in out "Card: found by itself (KIVLIB_CARD is unset, and it is the one card found): Comedi device /dev/comedi0"

list_cards "attach 0x300" "attach 0x310" 0x320 0x330
COMEDI_ATTACHED+=(/dev/comedi1)
run "$DIO_BUILD/dio-loopback-attach"
expect_status 0
expect_in out "the card at 0x310,0x314 is attached to /dev/comedi1 (driver 8255)"
chgrp iocard /dev/comedi1 && chmod 0660 /dev/comedi1
run_as_member "$diagnose" --list
expect_status 0
expect_in out "4 cards found:"
expect_in out "comedi:/dev/comedi0  usable"
expect_in out "comedi:/dev/comedi1  usable"
for base in 0x320 0x330; do
    grep -q -E "^  $base  (usable|not usable)$" <<<"$OUT" || fail "--list does not show the listed card $base"
done
expect_in out "With KIVLIB_CARD unset, a run uses no card"
run_as_member "$diagnose" --list --json
expect_status 0
settings=$(python3 -c 'import json, sys; print(" ".join(sorted(c["setting"] for c in json.load(sys.stdin)["cards"])))' <<<"$OUT") ||
    fail "--list --json is not a JSON document with cards"
[ "$settings" = "0x320 0x330 comedi:/dev/comedi0 comedi:/dev/comedi1" ] ||
    fail "--list --json names the settings $settings"
# The bench user's bash completion offers these cards for --card, and the simulated one.
run_as_member bash -c 'source "$1/tests/completion/complete.sh" "$1" && completed_lines "$2 --card "' \
    completion "$DIO_SOURCE" "$diagnose"
expect_status 0
for setting in 0x320 0x330 comedi:/dev/comedi0 comedi:/dev/comedi1 sim; do
    grep -qxF "$diagnose --card $setting" <<<"$OUT" || fail "the completion of --card does not offer $setting"
done

run_as_member "$diagnose"
expect_status 2
expect_in err "comedi:/dev/comedi0"
expect_in err "comedi:/dev/comedi1"

simulated_report 0x310
run_as_member "$diagnose" --card comedi:/dev/comedi1
expect_in out "Card: Comedi device /dev/comedi1 (driver 8255, board 8255)"
expect_simulated_report "the card chosen with --card comedi:/dev/comedi1"

# The listed raw cards are usable by the bench user (a member of iocard) from a copy holding the
# capability, and the one chosen with --card reports what the simulated card with its cable does.
raw_diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
run_as_member "$raw_diagnose" --list
expect_status 0
for base in 0x320 0x330; do
    grep -q -E "^  $base  usable$" <<<"$OUT" || fail "--list does not show $base usable with the capability"
done
simulated_report 0x330
run_as_member "$raw_diagnose" --card 0x330
expect_simulated_report "the listed card chosen with --card 0x330"
