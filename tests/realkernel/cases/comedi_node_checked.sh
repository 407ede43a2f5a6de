# realkernel-timeout: 90
# Looking for cards opens nothing but a Comedi device: with the kernel's 8255 driver attached to
# /dev/comedi0 (0x300,0x304) and the node then replaced by a link to a serial port (/dev/ttyS1),
# --list as root and a run with no card set never open the tty (strace sees no open of either
# path), --list calls the card not usable, naming the node's major number, and the run with no
# card set is refused with the same reason. The node and the card are put back when the case
# ends.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'rm -f /dev/comedi0; [ ! -e "$PWD/comedi0.node" ] || mknod /dev/comedi0 c 98 0; comedi_config --remove /dev/comedi0 >/dev/null 2>&1 || true; '"$suite_exit" EXIT
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
run comedi_config /dev/comedi0 8255 0x300,0x304
expect_status 0
[ -c /dev/ttyS1 ] || fail "there is no /dev/ttyS1"
touch "$PWD/comedi0.node"
rm /dev/comedi0
ln -s ttyS1 /dev/comedi0

run strace -f -qq -e trace=open,openat -o "$PWD/list.strace" "$DIO_DIAGNOSE" --list
expect_status 0
expect_in out "comedi:/dev/comedi0  not usable"
expect_in out "/dev/comedi0 is not a Comedi device (a character device of major number 4; it was not opened"
expect_not_in out "comedi:/dev/comedi0  usable"
! grep -E '"/dev/(comedi0|ttyS1)"' "$PWD/list.strace" ||
    fail "--list opened /dev/comedi0, a link to a tty"

run env -u KIVLIB_CARD strace -f -qq -e trace=open,openat -o "$PWD/run.strace" \
    "$DIO_DIAGNOSE" --direction 1
expect_status 2
expect_in err "/dev/comedi0 is not a Comedi device"
! grep -E '"/dev/(comedi0|ttyS1)"' "$PWD/run.strace" ||
    fail "the run with no card set opened /dev/comedi0, a link to a tty"
