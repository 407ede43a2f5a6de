# KIVLIB_TRACE=/dev/port never writes the trace's text into the PC's ports: run by the bench
# user from a copy holding cap_sys_rawio+ep on the listed card 0x300, and run by root, the
# program opens the trace only once every capability is gone, so the open fails (for root too:
# EPERM, /dev/port wants CAP_SYS_RAWIO), it says so and goes on without a trace, reaching the
# card's ports through ioperm (no card answers there). strace shows no /dev/port opened.
list_cards 0x300
diagnose=$(program_copy "$DIO_DIAGNOSE" cap_sys_rawio+ep)
for who in user root; do
    log=$PWD/strace.$who
    if [ "$who" = user ]; then
        as=("${MEMBER_COMMAND[@]}")
        program=$diagnose
    else
        as=(env)
        program=$DIO_DIAGNOSE
    fi
    run strace -f -qq -o "$log" -e trace=open,openat,openat2,ioperm,write,pwrite64,writev \
        "${as[@]}" KIVLIB_CARD=0x300 KIVLIB_PORTS=ioperm KIVLIB_TRACE=/dev/port "$program"
    expect_status 2
    expect_in err "cannot open trace file /dev/port: "
    expect_in err "; going on without it"
    [ "$who" = user ] || expect_in err "cannot open trace file /dev/port: Operation not permitted"
    expect_in err "no card answers at 0x300 (card at 0x300, ports reached through ioperm)"
    grep '/dev/port\|ioperm' "$log" | sed "s/^/   strace ($who): /"
    grep -q '"/dev/port".* = -1 E' "$log" || fail "$who: no refused open of /dev/port in $log"
    opened=$(grep '"/dev/port"' "$log" | grep -v ' = -1 E' || true)
    [ -z "$opened" ] || fail "$who: /dev/port was opened: $opened"
    grep -Eq 'ioperm\(0x300, (0x)?8, 1\) += 0' "$log" || fail "$who: the card's ports were not taken"
done
