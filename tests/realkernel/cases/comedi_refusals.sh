# realkernel-timeout: 90
# Comedi settings that cannot be used are refused with the reason, on the real kernel, and no
# port is touched (empty trace, status 2):
# - a node no driver has made (/dev/comedi7, with four legacy nodes): the reason names the
#   drivers to load and the comedi_config line;
# - a legacy node with no card attached (/dev/comedi3): the comedi_config line;
# - a node that is not Comedi's (/dev/comedi9 made as a copy of /dev/null): not opened;
# - one 8255 attached alone (`comedi_config /dev/comedi2 8255 0x310`): one DIO subdevice of 24
#   lines where the card needs two;
# - named subdevices the device does not have.
# Later cases in this VM find the ports free again: the card is detached when the case ends,
# before the suite's own end of a case (which this trap keeps).
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'comedi_config --remove /dev/comedi2 >/dev/null 2>&1 || true; rm -f /dev/comedi9 || true; '"$suite_exit" EXIT
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
if ! grep -q '^ *2: *8255' /proc/comedi 2>/dev/null; then
    run comedi_config /dev/comedi2 8255 0x310
    expect_status 0
fi
mknod /dev/comedi9 c 1 3
diagnose=$(program_copy "$DIO_DIAGNOSE")
refused() {  # refused SETTING TEXT...
    local setting=$1
    shift
    rm -f "$PWD/trace"
    run KIVLIB_CARD="$setting" KIVLIB_TRACE="$PWD/trace" "$diagnose"
    expect_status 2
    local text
    for text in "$@"; do
        expect_in err "$text"
    done
    expect_trace_within "$PWD/trace" 0 0
}
refused comedi:/dev/comedi7 "/dev/comedi7 does not exist" "sudo modprobe 8255_pci" \
    "sudo comedi_config /dev/comedi7 8255 0x300,0x304"
refused comedi:/dev/comedi3 "no card is attached to /dev/comedi3" \
    "sudo comedi_config /dev/comedi3 8255 0x300,0x304"
refused comedi:/dev/comedi9 "/dev/comedi9 is not a Comedi device" "it was not opened"
refused comedi:/dev/comedi2 \
    "/dev/comedi2 (driver 8255, board 8255) has 1 digital I/O subdevice of 24 lines" \
    "its subdevices: 0 digital I/O (24 lines)"
refused comedi:/dev/comedi2:0,1 "has no subdevice 1"
refused comedi:/tmp/comedi0 "a Comedi card is named by its node /dev/comediN"
