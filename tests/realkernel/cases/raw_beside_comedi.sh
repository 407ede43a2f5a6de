# realkernel-timeout: 120
# A holder of CAP_SYS_RAWIO sees no addresses in /proc/ioports, yet never drives ports the
# kernel's 8255 driver holds: for the bench user as a member of iocard, from a copy holding
# cap_sys_rawio+ep, with 0x300 and 0x310 listed for raw access,
# - with a card attached by hand (comedi_config /dev/comedi0 8255 0x300,0x304), which could be at
#   any base for all the user can see, the diagnosis on 0x300 and on 0x310 is refused naming
#   KIVLIB_CARD=comedi:/dev/comedi0, touching no port, and --list calls both not usable;
# - with the card attached by dio-loopback-attach instead, whose record says where it is, 0x300
#   is refused naming the record and the node, and 0x310 is reached (no card answers there).
# The card is detached and the record removed when the case ends.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'comedi_config --remove /dev/comedi0 >/dev/null 2>&1 || true; rm -rf /run/dio-loopback; '"$suite_exit" EXIT
getent group iocard >/dev/null || fail "there is no group iocard (libcomedi0 makes it)"
comedi_attach_card /dev/comedi0 0x300
list_cards 0x300 0x310
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
as_member grep -q '^ *0000-0000 : 8255$' /proc/ioports ||
    fail "the bench user sees the 8255 driver's addresses in /proc/ioports"

for base in 0x300 0x310; do
    run_as_member KIVLIB_CARD=$base KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace.hand.$base" "$diagnose"
    expect_status 2
    expect_in err "KIVLIB_CARD=$base: the kernel's 8255 driver holds ports this user cannot see (/proc/ioports shows their addresses to root alone) for the Comedi device /dev/comedi0 (/proc/comedi), which dio-loopback-attach did not attach"
    expect_in err "KIVLIB_CARD=comedi:/dev/comedi0"
    expect_trace_within "$PWD/trace.hand.$base" "$base" 0
done
run_as_member "$diagnose" --list
expect_status 0
for base in 0x300 0x310; do
    grep -q -E "^  $base  not usable$" <<<"$OUT" || fail "--list does not call $base not usable"
done

detach_comedi
run "$DIO_BUILD/dio-loopback-attach" 0x300
expect_status 0
COMEDI_ATTACHED+=(/dev/comedi0)
run_as_member KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace.record" "$diagnose"
expect_status 2
expect_in err "KIVLIB_CARD=0x300: ports 0x300-0x307 are the kernel's 8255 driver's: dio-loopback-attach attached the card at 0x300,0x304 to /dev/comedi0 (/run/dio-loopback/attached)"
expect_in err "KIVLIB_CARD=comedi:/dev/comedi0"
expect_trace_within "$PWD/trace.record" 0x300 0
run_as_member KIVLIB_CARD=0x310 KIVLIB_PORTS=ioperm KIVLIB_TRACE="$PWD/trace.free" "$diagnose"
expect_status 2
expect_in err "no card answers at 0x310"
expect_trace_within "$PWD/trace.free" 0x310 20
