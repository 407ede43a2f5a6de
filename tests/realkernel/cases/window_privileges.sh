# realkernel-timeout: 90
# The running window, started by the bench user from a copy holding cap_sys_rawio+ep, and by
# root: once up it holds no capability in any of its sets and may gain none (NoNewPrivs), while
# its start-up has touched no port and it holds the card's lock.
list_cards 0x300
window=$(program_copy "$DIO_WINDOW" cap_sys_rawio+ep)
for who in user root; do
    trace=$PWD/trace.$who
    log=$PWD/window.$who.log
    if [ "$who" = user ]; then
        start_program "$log" as_member env QT_QPA_PLATFORM=offscreen KIVLIB_CARD=0x300 \
            KIVLIB_TRACE="$trace" "$window"
    else
        start_program "$log" env QT_QPA_PLATFORM=offscreen KIVLIB_CARD=0x300 \
            KIVLIB_TRACE="$trace" "$window"
    fi
    pid=$STARTED_PID
    wait_for_window "$pid"
    note "window ($who), pid $pid, uid $(proc_status "$pid" Uid)"
    grep -E '^(Cap|NoNewPrivs)' "/proc/$pid/status" | sed 's/^/   /'
    for set in CapInh CapPrm CapEff CapAmb; do
        [ "$(proc_status "$pid" "$set")" = 0000000000000000 ] ||
            fail "window ($who): $set is $(proc_status "$pid" "$set")"
    done
    [ "$(proc_status "$pid" NoNewPrivs)" = 1 ] || fail "window ($who): NoNewPrivs is not 1"
    if [ "$who" = user ]; then
        [ "$(proc_status "$pid" Uid | awk '{ print $1 }')" != 0 ] || fail "not the bench user"
    fi
    sed 's/^/   window: /' "$log"
    grep -q "refusing\|cannot reach\|users other than root\|cannot open" "$log" &&
        fail "the window ($who) did not take the ports"
    [ "$(card_lock_holder 0x300)" = "$pid" ] || fail "the window ($who) does not hold the card's lock"
    expect_trace_within "$trace" 0x300 0
    kill "$pid"
    wait "$pid" 2>/dev/null || true
done
