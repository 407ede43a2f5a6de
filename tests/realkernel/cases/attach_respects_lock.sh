# realkernel-timeout: 120
# dio-loopback-attach respects a running test: while the window, started by the bench user as a
# member of iocard from a copy holding cap_sys_rawio+ep, drives the card at 0x300 by raw access
# and holds its locks, `dio-loopback-attach 0x300` refuses the card, naming the window's PID
# (exit status 1), and attaches nothing, so the 8255 driver's mode-set writes never land in the
# middle of the test; once the window has ended, the card is attached.
# The card is detached and the record removed when the case ends.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'for n in 0 1 2 3; do comedi_config --remove /dev/comedi$n >/dev/null 2>&1 || true; done; rm -rf /run/dio-loopback; '"$suite_exit" EXIT
attach=$DIO_BUILD/dio-loopback-attach
devices() { grep -c '^ *[0-9]*: ' /proc/comedi 2>/dev/null || true; }
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
[ "$(devices)" = 0 ] || fail "a Comedi device is attached already: $(cat /proc/comedi)"

list_cards 0x300
window=$(program_copy "$DIO_WINDOW" cap_sys_rawio+ep)
start_program "$PWD/window.log" as_member env QT_QPA_PLATFORM=offscreen KIVLIB_CARD=0x300 \
    KIVLIB_PORTS=ioperm "$window"
pid=$STARTED_PID
wait_for_window "$pid"
sed 's/^/   window: /' "$PWD/window.log"
[ "$(card_lock_holder 0x300)" = "$pid" ] ||
    fail "the window (pid $pid) does not hold the card's lock: '$(card_lock_holder 0x300)'"

run "$attach" 0x300
expect_status 1
expect_in err "the card at 0x300,0x304 was not attached: the card is in use by PID $pid (dio-loopback), which holds port 0x300"
[ "$(devices)" = 0 ] || fail "a card was attached while the window drove it: $(cat /proc/comedi)"
! grep -q ' : 8255$' /proc/ioports || fail "the 8255 driver holds ports: $(grep 8255 /proc/ioports)"
[ "$(card_lock_holder 0x300)" = "$pid" ] || fail "the window lost the card's lock"

kill "$pid"
wait "$pid" 2>/dev/null || true
run "$attach" 0x300
expect_status 0
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)"
[ "$(devices)" = 1 ] || fail "/proc/comedi: $(cat /proc/comedi)"
[ -z "$(card_lock_holder 0x300)" ] || fail "dio-loopback-attach still holds the card's lock"
