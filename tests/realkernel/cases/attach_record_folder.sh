# realkernel-timeout: 90
# dio-loopback-attach keeps its record in /run/dio-loopback only when that folder is root's and
# nobody else's to change, as systemd-tmpfiles checks a path: a link there (to a folder of the
# bench user's), a folder of the bench user's, or root's folder writable by everyone is refused
# (exit status 1, the reason and the fix), nothing is attached and nothing is written through
# it; once root removes it, the next run makes it root:root 0755 and attaches the card.
# The card is detached and the record removed when the case ends.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'for n in 0 1 2 3; do comedi_config --remove /dev/comedi$n >/dev/null 2>&1 || true; done; rm -rf /run/dio-loopback; '"$suite_exit" EXIT
attach=$DIO_BUILD/dio-loopback-attach
devices() { grep -c '^ *[0-9]*: ' /proc/comedi 2>/dev/null || true; }
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
[ -d /sys/module/8255 ] || load_module 8255
list_cards "attach 0x300"
elsewhere=$(as_user mktemp -d /tmp/elsewhere.XXXXXX)

refused() {  # refused TEXT: the last run refused the folder, attached nothing, wrote nothing
    expect_status 1
    expect_in err "$1"
    expect_in err "nothing was attached"
    [ "$(devices)" = 0 ] || fail "a card was attached: $(cat /proc/comedi)"
    [ -z "$(ls -A "$elsewhere")" ] || fail "written through the link: $(ls -A "$elsewhere")"
}

rm -rf /run/dio-loopback
ln -s "$elsewhere" /run/dio-loopback
run "$attach"
refused "/run/dio-loopback is a symbolic link, which is not followed"

rm /run/dio-loopback
as_user true && install -d -o "$DIO_USER" -m 0755 /run/dio-loopback
run "$attach"
refused "/run/dio-loopback is owned by user $(id -u "$DIO_USER"), not root"

rm -rf /run/dio-loopback
install -d -o root -g root -m 0777 /run/dio-loopback
run "$attach"
refused "/run/dio-loopback may be written by others than root (mode 0777)"

rm -rf /run/dio-loopback
run "$attach"
expect_status 0
expect_in out "the card at 0x300,0x304 is attached to /dev/comedi0 (driver 8255)"
[ "$(stat -c '%U:%G %a' /run/dio-loopback)" = "root:root 755" ] ||
    fail "the record's folder is $(stat -c '%U:%G %a' /run/dio-loopback)"
[ "$(stat -c '%U:%G %a' /run/dio-loopback/attached)" = "root:root 644" ] ||
    fail "the record is $(stat -c '%U:%G %a' /run/dio-loopback/attached)"
