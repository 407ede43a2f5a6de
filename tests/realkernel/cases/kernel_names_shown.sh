# realkernel-timeout: 90
# What the kernel side names is shown escaped, as settings are: with /proc/comedi (a file bound
# over it) listing devices whose driver and board names hold a terminal's escape, a bell and
# bytes that are not UTF-8, and a line whose minor is not a number, the bench user's --list
# (text and JSON) and the reason a run with no card set gives (two cards found) show each such byte as \xNN, print
# none of them raw, and offer no setting comedi:/dev/comedi-1.
suite_exit=$(trap -p EXIT)
suite_exit=${suite_exit#"trap -- '"}
suite_exit=${suite_exit%"' EXIT"}
trap 'umount /proc/comedi 2>/dev/null || true; '"$suite_exit" EXIT
[ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
printf '%b' 'comedi version 0.7.76\n' \
    'format string: "%2d: %-20s %-20s %4d", i, driver_name, board_name, n_subdevices\n' \
    ' 0: 8255\e[2J             pci\xff\xfe\a               2\n' \
    ' 1: 8255                 8255\e]0;owned\a          2\n' \
    ' 2: 8255                 8255                    2\n' \
    '-1: 8255                 8255                    2\n' \
    '8255:\n 8255\n' >"$PWD/proc-comedi"
chmod 644 "$PWD/proc-comedi"
mount --bind "$PWD/proc-comedi" /proc/comedi
grep -q 'owned' /proc/comedi || fail "the file was not bound over /proc/comedi"

raw_bytes() {  # any escape, bell or byte above 0x7e in $OUT and $ERR
    LC_ALL=C grep -c $'[\e\a\x80-\xff]' <<<"$OUT$ERR" || true
}
diagnose=$(program_copy "$DIO_DIAGNOSE")
run_as_member env -u KIVLIB_CARD "$diagnose" --list
expect_status 0
[ "$(raw_bytes)" = 0 ] || fail "--list printed raw control bytes or bytes that are not UTF-8"
expect_in out 'Comedi device /dev/comedi0 (driver 8255\x1b[2J, board pci\xff\xfe\x07, 2 subdevices): its driver is not one of the 8255 drivers'
expect_in out 'Comedi device /dev/comedi1 (driver 8255, board 8255\x1b]0;owned\x07)'
expect_not_in out 'comedi-1'

run_as_member env -u KIVLIB_CARD "$diagnose" --list --json
expect_status 0
[ "$(raw_bytes)" = 0 ] || fail "--list --json printed raw control bytes or bytes that are not UTF-8"
python3 -c 'import json, sys; json.load(sys.stdin)' <<<"$OUT" || fail "--list --json is not JSON"
expect_in out '"board": "8255\\x1b]0;owned\\x07"'
expect_not_in out 'comedi-1'

run_as_member env -u KIVLIB_CARD "$diagnose"
expect_status 2
[ "$(raw_bytes)" = 0 ] || fail "the reason for no card printed raw control bytes"
expect_in err '2 cards found and KIVLIB_CARD is unset'
expect_in err 'KIVLIB_CARD=comedi:/dev/comedi1 (Comedi device /dev/comedi1 (driver 8255, board 8255\x1b]0;owned\x07)'
expect_not_in err 'comedi-1'
