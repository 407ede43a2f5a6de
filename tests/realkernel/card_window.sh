# The window on an answering card under Xvfb, for the cases card_window_*.sh (sourced after
# lib.sh). Geometry in twips as the window lays it out, 15 twips to the pixel.
# shellcheck shell=bash
# shellcheck source=../e2e/x_session.sh
source "$DIO_SOURCE/tests/e2e/x_session.sh"
x_session_start || fail "Xvfb did not start"
STARTED_PIDS+=("$X_SESSION_PID")
# The bench user's client needs the session's cookie.
chmod 755 "$X_SESSION_DIR"
chmod 644 "$XAUTHORITY"

test_button=(548 196)    # Strat_BT 7800,2760 855x375: its centre
end_button=(612 196)     # End_BT 8760,2760 855x375: its centre
manual_option=(272 192)  # Manual 240,240 975x255 in Frame9 (3600,2520)
slider_handle=(464 188)  # Speed 60,180 1335x255 in Frame10 (6240,2520): 750 sits mid-way
# The centre of bit I's label in channel CH's row (Label1 / Label2).
bit_point() {
    local ch=$1 i=$2 port_x
    case $((i / 8)) in 0) port_x=6360 ;; 1) port_x=3240 ;; *) port_x=120 ;; esac
    echo $(((120 + port_x + 120 + 360 * (7 - i % 8)) / 15 + 8)) \
        $(((($ch == 1 ? 120 : 1320) + 240 + 360) / 15 + 8))
}
click_at() {
    xdotool mousemove --window "$WINDOW_ID" "$1" "$2" click 1
}
trace_count() { if [ -f "$WINDOW_TRACE" ]; then wc -l <"$WINDOW_TRACE"; else echo 0; fi; }
wait_trace() {  # wait_trace LINES [SECONDS]
    local want=$1 seconds=${2:-30}
    for ((t = 0; t < seconds * 10; t++)); do
        [ "$(trace_count)" -ge "$want" ] && return 0
        sleep 0.1
    done
    fail "the trace holds $(trace_count) accesses after $seconds s, expected at least $want"
}
# Waits until the trace has not grown for a second.
wait_trace_quiet() {
    local before after
    after=$(trace_count)
    for ((t = 0; t < 30; t++)); do
        before=$after
        sleep 1
        after=$(trace_count)
        [ "$after" -eq "$before" ] && return 0
    done
    fail "the trace keeps growing: the test does not stop"
}

# start_window SETTING TRACE COMMAND_PREFIX...: the window program on KIVLIB_CARD=SETTING,
# tracing to TRACE, run under the words COMMAND_PREFIX (ending in env); sets WINDOW_PID and
# WINDOW_ID once its window is up.
start_window() {
    local setting=$1
    WINDOW_TRACE=$2
    shift 2
    rm -f "$WINDOW_TRACE"
    start_program "$WINDOW_TRACE.log" "$@" KIVLIB_CARD="$setting" KIVLIB_TRACE="$WINDOW_TRACE" \
        "$WINDOW_PROGRAM"
    WINDOW_PID=$STARTED_PID
    WINDOW_ID=
    for _ in $(seq 120); do
        kill -0 "$WINDOW_PID" 2>/dev/null || {
            sed 's/^/   window: /' "$WINDOW_TRACE.log"
            fail "the window program ended before its window appeared"
        }
        WINDOW_ID=$(xdotool search --onlyvisible --name '^Vornel\(loopback\)' 2>/dev/null |
            head -n 1) || true
        [ -n "$WINDOW_ID" ] && break
        sleep 0.5
    done
    [ -n "$WINDOW_ID" ] || fail "the window did not appear"
    note "window $WINDOW_ID (pid $WINDOW_PID) on $setting is up: \"$(xdotool getwindowname "$WINDOW_ID")\""
}
# END!!!: the program ends with status 0.
end_window() {
    click_at "${end_button[@]}"
    local status=0
    wait "$WINDOW_PID" || status=$?
    sed 's/^/   window: /' "$WINDOW_TRACE.log"
    [ "$status" -eq 0 ] || fail "the window ended with status $status"
}

# The automatic test at the slider's fast end for at least 48 steps: in each of the first 48 the
# walking bit is written to the driving channel (bits 0 to 23 from channel 1, then from channel
# 2) after both control words, and the word read back from the other channel equals it.
automatic_walk() {
    local base=$1 steps
    xdotool mousemove --window "$WINDOW_ID" "${slider_handle[@]}" mousedown 1 \
        mousemove --window "$WINDOW_ID" 500 "${slider_handle[1]}" \
        mousemove --window "$WINDOW_ID" 560 "${slider_handle[1]}" mouseup 1
    click_at "${test_button[@]}"
    wait_trace $((48 * 8)) 60
    click_at "${test_button[@]}"
    wait_trace_quiet
    steps=$(awk -v base="$base" '
        function fail(why) { print "step " n ": " why; bad = 1; exit 1 }
        {
            a[NR % 8] = $2 " " $3 " " $4
            if (NR % 8 != 0) next
            n = NR / 8 - 1
            if (n >= 48) exit
            drive = n < 24 ? 0 : 4; read = 4 - drive; bit = n % 24; word = 2 ^ bit
            expect[1] = sprintf("out 0x%x 0x80", base + drive + 3)
            expect[2] = sprintf("out 0x%x 0x9b", base + read + 3)
            for (p = 0; p < 3; p++) {
                byte = int(word / 2 ^ (8 * p)) % 256
                expect[3 + p] = sprintf("out 0x%x 0x%02x", base + drive + p, byte)
                expect[6 + p] = sprintf("in 0x%x 0x%02x", base + read + p, byte)
            }
            for (k = 1; k <= 8; k++)
                if (a[k % 8] != expect[k]) fail("expected " expect[k] ", got " a[k % 8])
            good++
        }
        END { if (!bad) print good }' "$WINDOW_TRACE") || fail "automatic walk: $steps"
    [ "$steps" -eq 48 ] || fail "only $steps automatic steps were traced"
    note "48 automatic steps: every word read back equals the walking bit written"
}

# manual_click_screen BIT SHOT: manual mode (channel 1 drives), a click on bit BIT of channel 1,
# then a screenshot of what the click shows: both rows of bit labels and the hex readouts (the
# status line, which names the card, left out) as raw RGB in SHOT.
manual_click_screen() {
    local bit=$1 shot=$2 lines
    click_at "${manual_option[@]}"
    wait_trace 2 10
    sleep 0.5
    lines=$(trace_count)
    # shellcheck disable=SC2046
    click_at $(bit_point 1 "$bit")
    wait_trace $((lines + 6)) 10
    sleep 1
    tail -n 6 "$WINDOW_TRACE" | sed 's/^/   trace: /'
    x_screenshot_rgb "$WINDOW_ID" "$shot.full" || fail "no screenshot of the window"
    # A window that painted nothing would compare equal to another: the clicked label is green.
    read -r x y <<<"$(bit_point 1 "$bit")"
    [ "$(rgb_pixel "$shot.full" "$(identify -format %w "$shot.full.png")" $((x - 6)) $((y - 6)))" = \
        "0 255 0" ] || fail "the clicked label (bit $bit of channel 1) is not green"
    # The two channel frames (0,0 649x160) and Frame11, the readouts (120,2520 3375x615).
    /usr/bin/convert "$shot.full.png" \( -clone 0 -crop 649x160+0+0 +repage \) \
        \( -clone 0 -crop 225x41+8+168 +repage \) -delete 0 -append -depth 8 "rgb:$shot" ||
        fail "cannot cut the screenshot"
}
