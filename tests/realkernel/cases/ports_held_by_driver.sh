# realkernel-timeout: 90
# Raw access never fights a kernel driver over its ports: with the kernel's 8255 driver attached
# through Comedi at 0x300,0x304 (/proc/ioports then shows 8255 holding 0x300-0x303 and
# 0x304-0x307), root's diagnosis by raw access at 0x300, or at 0x2fc which overlaps it, is
# refused naming the driver and the comedi: setting to use, before any lock or port; the same
# through Comedi reaches the card; a base no driver holds (0x310) is reached by raw access.
# Later cases in this VM find the ports free again: the card is detached when the case ends,
# before the suite's own end of a case (which this trap keeps).
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'comedi_config --remove /dev/comedi0 >/dev/null 2>&1 || true; '"$suite_exit" EXIT
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
run comedi_config /dev/comedi0 8255 0x300,0x304
expect_status 0
grep -E '^ *030[0-7]' /proc/ioports | sed 's/^/   ioports: /'
grep -q '^ *0300-0303 : 8255$' /proc/ioports || fail "/proc/ioports does not show 8255 at 0x300"

for base in 0x300 0x2fc; do
    for ports in ioperm devport; do
        run KIVLIB_CARD=$base KIVLIB_PORTS=$ports KIVLIB_TRACE="$PWD/trace.$base.$ports" \
            "$DIO_DIAGNOSE" --json
        expect_status 2
        expect_in err "KIVLIB_CARD=$base: ports 0x300-0x303 are held by the kernel's driver 8255 (/proc/ioports); raw port access would fight it over them"
        expect_in err "KIVLIB_CARD=comedi:/dev/comedi0"
        expect_in out '"error": "the card could not be reached: KIVLIB_CARD='"$base"': ports 0x300-0x303 are held'
        expect_trace_within "$PWD/trace.$base.$ports" "$base" 0
        [ ! -e "$LOCK_FOLDER/port-$base.lock" ] || fail "a lock was taken for $base"
    done
done

run KIVLIB_CARD=comedi:/dev/comedi0 KIVLIB_TRACE="$PWD/trace.comedi" "$DIO_DIAGNOSE" --direction 1
expect_not_in err "held by the kernel's driver"
[ "$STATUS" -eq 1 ] || [ "$STATUS" -eq 2 ] || fail "exit status $STATUS"

run KIVLIB_CARD=0x310 KIVLIB_TRACE="$PWD/trace.free" "$DIO_DIAGNOSE"
expect_status 2
expect_in err "no card answers at 0x310"
expect_trace_within "$PWD/trace.free" 0x310 20
