# realkernel-timeout: 120
# The window on the real kernel, run by the bench user from a copy holding the capability, with
# no card at 0x300: start-up touches no port, a press of "TEST~" runs automatic steps through the
# real ioperm that read the floating ports as 0xff (every lamp of the reading row lit), every
# access stays inside the card's eight ports, and "END!!!" ends the program with status 0.
# shellcheck source=../../e2e/x_session.sh
source "$DIO_SOURCE/tests/e2e/x_session.sh"
x_session_start || fail "Xvfb did not start"
STARTED_PIDS+=("$X_SESSION_PID")
# The bench user's client needs the session's cookie.
chmod 755 "$X_SESSION_DIR"
chmod 644 "$XAUTHORITY"

list_cards 0x300
window=$(program_copy "$DIO_WINDOW" cap_sys_rawio+ep)
trace=$PWD/trace
start_program "$PWD/window.log" as_member env KIVLIB_CARD=0x300 KIVLIB_TRACE="$trace" "$window"
pid=$STARTED_PID
id=
for _ in $(seq 120); do
    kill -0 "$pid" 2>/dev/null || {
        sed 's/^/   window: /' "$PWD/window.log"
        sed 's/^/   Xvfb: /' "$X_SESSION_DIR/xvfb.log"
        fail "the window program ended before its window appeared"
    }
    id=$(xdotool search --onlyvisible --name '^Vornel\(loopback\)$' 2>/dev/null | head -n 1) || true
    [ -n "$id" ] && break
    sleep 0.5
done
[ -n "$id" ] || fail "the window did not appear"
note "window $id (pid $pid) is up"
expect_trace_within "$trace" 0x300 0

# TEST~ (Strat_BT's centre), then at least two steps at the slider's 750 ms.
xdotool mousemove --window "$id" 548 196 click 1
for _ in $(seq 100); do
    [ -f "$trace" ] && [ "$(wc -l <"$trace")" -ge 16 ] && break
    sleep 0.1
done
# Channel 2's lamps (the reading row) after those steps: the lamp of bit i has its centre at
# twips x 120 + port frame (A 6360, B 3240, C 120) + 120 + 360 * (7 - i mod 8) + 90, y 1320 +
# 240 + 360 + 90, 15 twips to the pixel.
x_screenshot_rgb "$id" "$PWD/shot" || fail "no screenshot of the window"
width=$(identify -format %w "$PWD/shot.png")
unlit=()
for i in $(seq 0 23); do
    port_x=$((i < 8 ? 6360 : i < 16 ? 3240 : 120))
    x=$(((120 + port_x + 120 + 360 * (7 - i % 8) + 90) / 15))
    y=$(((1320 + 240 + 360 + 90) / 15))
    [ "$(rgb_pixel "$PWD/shot" "$width" "$x" "$y")" = "0 255 0" ] || unlit+=("$i")
done
[ ${#unlit[@]} -eq 0 ] || fail "lamps of the reading row not lit: ${unlit[*]}"
note "every lamp of the reading row is lit"
xdotool mousemove --window "$id" 612 196 click 1  # END!!!
status=0
wait "$pid" || status=$?
sed 's/^/   window: /' "$PWD/window.log"
[ "$status" -eq 0 ] || fail "the window ended with status $status"

expect_trace_within "$trace" 0x300
lines=$(wc -l <"$trace")
[ "$lines" -ge 16 ] || fail "only $lines accesses: the automatic test did not run"
head -n 8 "$trace" | sed 's/^/   trace: /'
# A step: both control words, the walking bit on channel 1, channel 2 read back as 0xff.
[ "$(head -n 8 "$trace" | awk '{ print $2, $3, $4 }' | tr '\n' ';')" = \
    "out 0x303 0x80;out 0x307 0x9b;out 0x300 0x01;out 0x301 0x00;out 0x302 0x00;in 0x304 0xff;in 0x305 0xff;in 0x306 0xff;" ] ||
    fail "the first step is not what a step does on an empty address"
