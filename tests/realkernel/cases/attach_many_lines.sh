# realkernel-timeout: 150
# More attach lines than cards can be attached: with comedi unloaded and 49 attach lines in the
# card list (bases 0x1000, 0x1008, ...), dio-loopback-attach loads comedi with the 16 legacy
# nodes that the kernel (at most 48) and the programs (/dev/comedi0 to /dev/comedi15) both
# accept and says so, attaches the first 16 lines' cards, and refuses each line beyond them by
# its line number (exit status 1); --list passes those lines over with the same reason.
# The cards are detached and comedi unloaded again when the case ends, so that later cases load
# it as they need it.
unload_module() {
    local holder
    [ -d "/sys/module/$1" ] || return 0
    for holder in "/sys/module/$1/holders/"*; do
        [ -e "$holder" ] && unload_module "$(basename "$holder")"
    done
    rmmod "$1" || fail "cannot unload the module $1 (lsmod: $(lsmod | grep comedi))"
}
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'for n in $(seq 0 47); do comedi_config --remove /dev/comedi$n >/dev/null 2>&1 || true; done; rm -rf /run/dio-loopback; unload_module comedi; '"$suite_exit" EXIT
attach=$DIO_BUILD/dio-loopback-attach
unload_module comedi
lines=()
for i in $(seq 0 48); do
    lines+=("attach $(printf '0x%x' $((0x1000 + 8 * i)))")
done
list_cards "${lines[@]}"
run "$attach"
expect_status 1
minors=$(cat /sys/module/comedi/parameters/comedi_num_legacy_minors)
[ "$minors" = 16 ] || fail "comedi_num_legacy_minors is $minors, not 16"
expect_in out "loaded comedi with 16 legacy device nodes (/dev/comedi0 to /dev/comedi15)"
expect_in out "the card at 0x1078,0x107c is attached to /dev/comedi15 (driver 8255)"
expect_in err "/etc/dio-loopback/cards line 18: attach 0x1080 is refused: at most 16 cards are attached"
expect_in err "/etc/dio-loopback/cards line 50: attach 0x1180 is refused"
[ "$(grep -c '^ *[0-9]*: *8255 ' /proc/comedi)" = 16 ] || fail "/proc/comedi: $(cat /proc/comedi)"
[ ! -e /dev/comedi16 ] || fail "/dev/comedi16 is there"

run "$DIO_DIAGNOSE" --list
expect_status 0
expect_in out "/etc/dio-loopback/cards line 18: attach 0x1080 is refused: at most 16 cards are attached"
