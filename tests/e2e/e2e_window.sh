#!/usr/bin/env bash
# End-to-end test of the built program: runs it in a private X display on the simulated card
# with an access trace, drives it with real X input (xdotool), and checks the lamps and bit
# labels in screenshots and every port access in the trace.
#
#   e2e_window.sh PATH/TO/dio-loopback PATH/TO/close_window
set -euo pipefail

program=$(realpath "$1")
close_window=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source=x_session.sh
source "$here/x_session.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/e2e-window.XXXXXX")
trace="$work/trace"
log="$work/program.log"
shot="$work/shot"
pid=""

watchdog=""
cleanup() {
    if [ -n "$watchdog" ]; then
        kill "$watchdog" 2>/dev/null || true
    fi
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    x_session_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted" >&2; exit 1' INT TERM
# The whole run takes well under a minute; past two and a half, stop and clean up rather than
# be killed by CTest with the display and the program left running.
watchdog=$(start_watchdog 150)

fail() {
    echo "FAIL: $*" >&2
    if [ -s "$log" ]; then
        echo "--- program output" >&2
        tail -n 40 "$log" >&2
    fi
    exit 1
}
note() { echo "-- $*"; }

# ---- Layout, in pixels of the client area (15 twips to the pixel) ----------------------------

# Top-left corner of the lamp and bit label of bit i of channel ch (1 or 2): the channel frame
# at 120,120 or 120,1320, its port frames C, B, A at x 120, 3240, 6360 and y 240, and the bit k
# of the port at x 120 + 360 * (7 - k), y 360 inside them.
bit_x() {
    local i=$1 port_x
    case $((i / 8)) in 0) port_x=6360 ;; 1) port_x=3240 ;; *) port_x=120 ;; esac
    echo $(((120 + port_x + 120 + 360 * (7 - i % 8)) / 15))
}
bit_y() { echo $(((($1 == 1 ? 120 : 1320) + 240 + 360) / 15)); }

# Points inside the controls clicked below (option buttons near their left ends, where the
# indicator and the caption are).
test_button=(548 196)    # Strat_BT 7800,2760 855x375: its centre
end_button=(612 196)     # End_BT 8760,2760 855x375: its centre
manual_option=(272 192)  # Manual 240,240 975x255 in Frame9 (3600,2520)
auto_option=(360 192)    # Auto 1560,240 855x255 in Frame9
ch1_option=(434 192)     # Ch1 50,240 650x255 in Output (6240,2520)
ch2_option=(480 192)     # Ch2 750,240 650x255 in Output
slider_handle=(464 188)  # Speed 60,180 1335x255 in Frame10 (6240,2520): 750 sits mid-way

click_at() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
}
click_bit() {
    local ch=$1 i=$2
    click_at $(($(bit_x "$i") + 8)) $(($(bit_y "$ch") + 8))
}

# ---- Trace -----------------------------------------------------------------------------------

trace_count() { if [ -f "$trace" ]; then wc -l <"$trace"; else echo 0; fi; }

# The accesses after the trace's first $1 lines, one a line as "out 0x303 0x80".
trace_since() { tail -n +$(($1 + 1)) "$trace" | awk '{ print $2, $3, $4 }'; }

# Waits up to $2 seconds until the trace holds at least $1 lines.
wait_trace() {
    local want=$1 seconds=${2:-10}
    for ((t = 0; t < seconds * 20; t++)); do
        [ "$(trace_count)" -ge "$want" ] && return 0
        sleep 0.05
    done
    fail "the trace holds $(trace_count) lines after ${seconds}s, expected at least $want"
}

# Waits until the trace has not grown for a second; prints its length.
wait_trace_quiet() {
    local before after
    after=$(trace_count)
    for ((t = 0; t < 20; t++)); do
        before=$after
        sleep 1
        after=$(trace_count)
        [ "$after" -eq "$before" ] && {
            echo "$after"
            return 0
        }
    done
    fail "the trace keeps growing: the test does not stop"
}

# Checks that the trace after line $1 holds exactly the accesses given, one per argument.
expect_accesses() {
    local from=$1 what=$2
    shift 2
    local expected actual
    expected=$(printf '%s\n' "$@")
    actual=$(trace_since "$from")
    [ "$actual" = "$expected" ] ||
        fail "$what: port accesses differ"$'\n'"expected:"$'\n'"$expected"$'\n'"actual:"$'\n'"$actual"
}

# Checks the automatic steps in the trace after line $1: each is SetDirection, three writes of
# the walking bit to the driving channel and three reads of the other channel, which a good
# cable makes equal to what was written. Step n (counted from $2) drives bit n mod 24 from
# channel 1 when (n div 24) is even, else from channel 2. With $3 = 1 the gap between steps
# must be at least 500 ms (the slider's 750 ms; a tick held up on a busy machine shortens the
# gap after it, since a precise timer keeps its schedule). Prints "steps last_channel last_bit
# median_gap_ms".
check_steps() {
    local from=$1 first=$2 slow=${3:-0}
    tail -n +$((from + 1)) "$trace" | awk -v first="$first" -v slow="$slow" '
        function hex(v) { return sprintf("0x%02x", v) }
        function expect(line, want) {
            if (line != want) {
                printf "step %d, access %d: got \"%s\", expected \"%s\"\n", n, NR - start + 1, line, want > "/dev/stderr"
                bad = 1; exit 1
            }
        }
        {
            line = $2 " " $3 " " $4
            k = (NR - 1) % 8
            if (k == 0) {
                n = first + int((NR - 1) / 8)
                start = NR
                bit = n % 24
                ch1 = int(n / 24) % 2 == 0
                v[0] = bit < 8 ? 2 ^ bit : 0
                v[1] = bit >= 8 && bit < 16 ? 2 ^ (bit - 8) : 0
                v[2] = bit >= 16 ? 2 ^ (bit - 16) : 0
                out = ch1 ? 768 : 772  # 0x300, 0x304
                inp = ch1 ? 772 : 768
                if (steps > 0) gaps[steps] = ($1 - last_time) / 1000
                last_time = $1
                steps++
            }
            if (k == 0) expect(line, "out " (ch1 ? "0x303" : "0x307") " 0x80")
            if (k == 1) expect(line, "out " (ch1 ? "0x307" : "0x303") " 0x9b")
            if (k >= 2 && k <= 4) expect(line, "out " sprintf("0x%03x", out + k - 2) " " hex(v[k - 2]))
            if (k >= 5) expect(line, "in " sprintf("0x%03x", inp + k - 5) " " hex(v[k - 5]))
        }
        END {
            if (bad) exit 1
            if (NR % 8 != 0) { printf "the trace ends inside a step (%d accesses)\n", NR > "/dev/stderr"; exit 1 }
            if (steps == 0) { print "no step in the trace" > "/dev/stderr"; exit 1 }
            count = steps - 1
            for (i = 1; i <= count; i++) sorted[i] = gaps[i]
            for (i = 2; i <= count; i++) {
                x = sorted[i]
                for (j = i - 1; j >= 1 && sorted[j] > x; j--) sorted[j + 1] = sorted[j]
                sorted[j + 1] = x
            }
            if (slow) for (i = 1; i <= count; i++) if (gaps[i] < 500) {
                printf "steps %d ms apart with the slider at 750 ms\n", gaps[i] > "/dev/stderr"; exit 1
            }
            median = count > 0 ? sorted[int((count + 1) / 2)] : 0
            printf "%d %d %d %d\n", steps, (ch1 ? 1 : 2), bit, median
        }' || fail "automatic steps in the trace are wrong (see above)"
}

# ---- Screenshots -----------------------------------------------------------------------------

width=649

# Colour names of the lamp centres and bit-label backgrounds, from a fresh screenshot.
lamp_colour() { rgb_pixel "$shot" "$width" $(($(bit_x "$2") + 6)) $(($(bit_y "$1") + 6)); }
label_colour() { rgb_pixel "$shot" "$width" $(($(bit_x "$2") + 2)) $(($(bit_y "$1") + 2)); }
name_of() {
    case "$1" in
    "0 0 0") echo black ;;
    "0 255 0") echo green ;;
    "255 255 0") echo yellow ;;
    "255 255 255") echo white ;;
    *) echo "other($1)" ;;
    esac
}

# Checks the colours named by $1 (a function printing "what wanted actual" lines that differ,
# after a screenshot), retrying for a few seconds while the window catches up.
expect_screen() {
    local checker=$1 what=$2 problems=""
    for ((t = 0; t < 25; t++)); do
        x_screenshot_rgb "$window" "$shot" || fail "no screenshot of the window"
        problems=$($checker)
        [ -z "$problems" ] && return 0
        sleep 0.2
    done
    fail "$what:"$'\n'"$problems"
}

# Lamps: bit $lit_bit of both rows green (none when empty), every other lamp black; with
# $lit_bit_reading set, the reading row's lit bit is that one instead ("" for none).
lit_bit=""
unset lit_bit_reading
check_lamps() {
    local ch i want got
    for ch in 1 2; do
        for ((i = 0; i < 24; i++)); do
            want=black
            if [ "$ch" = 2 ] && [ -n "${lit_bit_reading+set}" ]; then
                [ "$i" = "$lit_bit_reading" ] && want=green
            else
                [ "$i" = "$lit_bit" ] && want=green
            fi
            got=$(name_of "$(lamp_colour "$ch" "$i")")
            [ "$got" = "$want" ] || echo "lamp $i of channel $ch: expected $want, got $got"
        done
    done
}

# Bit labels in manual mode: the driving channel $driving shows the bits of $set_word green and
# the rest white; the reading channel shows the same lines yellow and the rest in one other
# colour (the button face).
driving=1
set_word=0
check_labels() {
    local i want got reading=$((3 - driving)) face=""
    for ((i = 0; i < 24; i++)); do
        want=white
        ((set_word >> i & 1)) && want=green
        got=$(name_of "$(label_colour "$driving" "$i")")
        [ "$got" = "$want" ] || echo "label $i of channel $driving (driving): expected $want, got $got"
        got=$(name_of "$(label_colour "$reading" "$i")")
        if ((set_word >> i & 1)); then
            [ "$got" = yellow ] || echo "label $i of channel $reading (reading): expected yellow, got $got"
        else
            case "$got" in
            green | yellow | white | black)
                echo "label $i of channel $reading (reading): expected the button face, got $got" ;;
            esac
            [ -z "$face" ] && face=$got
            [ "$got" = "$face" ] ||
                echo "label $i of channel $reading (reading): $got, other clear labels $face"
        fi
    done
}

# ---- Program runs ----------------------------------------------------------------------------

# Starts the program on the simulated card, with cable faults $1 if given.
start_program() {
    rm -f "$trace"
    env -u QT_SCALE_FACTOR -u QT_SCREEN_SCALE_FACTORS -u QT_FONT_DPI \
        QT_QPA_PLATFORM=xcb KIVLIB_CARD="sim${1:+:$1}" KIVLIB_TRACE="$trace" "$program" >"$log" 2>&1 &
    pid=$!
    window=$(x_find_window '^Vornel' 30) || fail "no window named Vornel appeared"
}

# Waits up to 10 s for the program to end; fails unless its exit status is 0.
expect_exit_0() {
    local what=$1 status=""
    for ((t = 0; t < 100; t++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            set +e
            wait "$pid"
            status=$?
            set -e
            pid=""
            break
        fi
        sleep 0.1
    done
    [ -n "$status" ] || fail "the program still runs 10 s after $what"
    [ "$status" -eq 0 ] || fail "$what ended the program with status $status"
}

# ---- The run ---------------------------------------------------------------------------------

# Without any display the program says so in one line and ends with status 1, before its
# privileged step: a base off an 8-port boundary would draw a warning there.
note "no display"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM KIVLIB_CARD=0x301 "$program" >"$log" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "with no display the program ended with status $status, not 1"
[ "$(wc -l <"$log")" -eq 1 ] && grep -q 'DISPLAY.*WAYLAND_DISPLAY' "$log" ||
    fail "with no display the program said: $(cat "$log")"

x_session_start || fail "no X display"
export XDG_RUNTIME_DIR="$X_SESSION_DIR"
note "display $DISPLAY"
# Under AddressSanitizer, what system libraries leak on an X display is not this program's.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_system_libraries.supp"

start_program
name=$(xdotool getwindowname "$window")
[ "$name" = "Vornel(loopback) - simulated card" ] || fail "caption is \"$name\""
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" = 649 ] && [ "$HEIGHT" = 219 ] || fail "client area is ${WIDTH}x$HEIGHT, not 649x219"
note "window $window: \"$name\", ${WIDTH}x$HEIGHT"

# At start-up: the window painted (an unpainted one is black all over, lamps included), every
# lamp black, and red text in the status line Label3 (7680,2445 1935x255) since the card was
# found.
check_startup() {
    local corner red
    corner=$(name_of "$(rgb_pixel "$shot" "$width" 2 2)")
    [ "$corner" = black ] && echo "the window is not painted"
    red=$(/usr/bin/convert "$shot.png" -crop 129x17+512+163 +repage -depth 8 txt:- |
        grep -c '#FF0000' || true)
    ((red >= 20)) || echo "the status line shows $red red pixels, expected red text"
    check_lamps
}
lit_bit=""
expect_screen check_startup "at start-up"
[ "$(trace_count)" -eq 0 ] || fail "start-up touched ports:"$'\n'"$(cat "$trace")"

note "automatic test at the slider's 750 ms"
click_at "${test_button[@]}"
wait_trace $((3 * 8)) 20
click_at "${test_button[@]}"
lines=$(wait_trace_quiet) || exit 1
result=$(check_steps 0 0 1) || exit 1
read -r steps channel bit gap <<<"$result"
note "$steps steps, last bit $bit of channel $channel, $gap ms apart"
lit_bit=$bit
expect_screen check_lamps "after $steps steps only lamp $bit of each row is green"
sleep 1
[ "$(trace_count)" -eq "$lines" ] || fail "steps go on after STOP!"

note "slider dragged to Fast, test resumed"
xdotool mousemove --window "$window" "${slider_handle[@]}" mousedown 1 \
    mousemove --window "$window" 500 "${slider_handle[1]}" \
    mousemove --window "$window" 560 "${slider_handle[1]}" mouseup 1
click_at "${test_button[@]}"
wait_trace $((lines + 60 * 8)) 30
click_at "${test_button[@]}"
lines=$(wait_trace_quiet) || exit 1
result=$(check_steps 0 0) || exit 1
read -r steps channel bit gap <<<"$result"
note "$steps steps in all, last bit $bit of channel $channel, median gap $gap ms"
((gap < 250)) || fail "steps are $gap ms apart with the slider at its Fast end (right)"
lit_bit=$bit
expect_screen check_lamps "after $steps steps only lamp $bit of each row is green"

# Where the walk stopped decides the direction manual mode starts with.
ch1_output=1
if ((channel == 1 && bit == 23)) || ((channel == 2 && bit != 23)); then
    ch1_output=0
fi
if ((ch1_output)); then d=("out 0x303 0x80" "out 0x307 0x9b"); else d=("out 0x307 0x80" "out 0x303 0x9b"); fi

note "manual mode"
click_at "${manual_option[@]}"
wait_trace $((lines + 2)) 10
sleep 0.5
actual=$(trace_since "$lines")
[ "$actual" = "$(printf '%s\n' "${d[@]}")" ] || [ "$actual" = "$(printf '%s\n' "${d[@]}" "${d[@]}")" ] ||
    fail "entering manual mode: expected SetDirection for channel $((2 - ch1_output)), got:"$'\n'"$actual"
lines=$(trace_count)
lit_bit=none
driving=$((2 - ch1_output)) set_word=0
expect_screen check_labels "entering manual mode with channel $driving driving"

if ((ch1_output)); then
    click_bit 2 5
    sleep 0.5
    expect_accesses "$lines" "a click on a label of the reading channel 2"
    click_at "${ch2_option[@]}"
    wait_trace $((lines + 2))
    expect_accesses "$lines" "choosing Ch2" "out 0x307 0x80" "out 0x303 0x9b"
    lines=$(trace_count)
fi
click_bit 1 5
sleep 0.5
expect_accesses "$lines" "a click on a label of the reading channel 1"
click_bit 2 2
wait_trace $((lines + 6))
expect_accesses "$lines" "setting bit 2 of channel 2" \
    "out 0x304 0x04" "out 0x305 0x00" "out 0x306 0x00" "in 0x300 0x04" "in 0x301 0x00" "in 0x302 0x00"
lines=$(trace_count)
driving=2 set_word=$((1 << 2))
expect_screen check_labels "bit 2 set from channel 2"

click_at "${ch1_option[@]}"
wait_trace $((lines + 2))
expect_accesses "$lines" "choosing Ch1" "out 0x303 0x80" "out 0x307 0x9b"
lines=$(trace_count)
driving=1 set_word=0
expect_screen check_labels "choosing Ch1 clears every bit"

set_word=0
for i in 0 8 23 8; do
    set_word=$((set_word ^ (1 << i)))
    a=$(printf '0x%02x' $((set_word & 255)))
    b=$(printf '0x%02x' $((set_word >> 8 & 255)))
    c=$(printf '0x%02x' $((set_word >> 16 & 255)))
    click_bit 1 "$i"
    wait_trace $((lines + 6))
    sleep 0.2
    expect_accesses "$lines" "clicking bit $i of channel 1" \
        "out 0x300 $a" "out 0x301 $b" "out 0x302 $c" "in 0x304 $a" "in 0x305 $b" "in 0x306 $c"
    lines=$(trace_count)
    note "bit $i of channel 1 clicked: word $(printf '%06X' "$set_word")"
done
expect_screen check_labels "bits 0 and 23 set from channel 1, bit 8 set and cleared again"

# A double click is one click and a double-click event: the line is toggled once, one word is
# written and read back.
click_bit_twice() {
    xdotool mousemove --window "$window" $(($(bit_x "$2") + 8)) $(($(bit_y "$1") + 8)) \
        click --repeat 2 --delay 80 1
}
click_bit_twice 1 5
set_word=$((set_word ^ (1 << 5)))
wait_trace $((lines + 6))
sleep 0.5
expect_accesses "$lines" "double-clicking bit 5 of channel 1" \
    "out 0x300 $(printf '0x%02x' $((set_word & 255)))" "out 0x301 0x00" "out 0x302 0x80" \
    "in 0x304 $(printf '0x%02x' $((set_word & 255)))" "in 0x305 0x00" "in 0x306 0x80"
lines=$(trace_count)
note "bit 5 of channel 1 double-clicked: word $(printf '%06X' "$set_word")"
expect_screen check_labels "bit 5 set by a double click"

note "back to automatic mode"
click_at "${auto_option[@]}"
sleep 0.5
expect_accesses "$lines" "choosing Auto"
lit_bit=""
expect_screen check_lamps "back in automatic mode every lamp is black"
click_at "${test_button[@]}"
wait_trace $((lines + 5 * 8)) 20
click_at "${test_button[@]}"
start=$lines
lines=$(wait_trace_quiet) || exit 1
result=$(check_steps "$start" 0) || exit 1
read -r steps channel bit gap <<<"$result"
note "$steps steps from bit 0 of channel 1, last bit $bit of channel $channel"
lit_bit=$bit
expect_screen check_lamps "after $steps steps only lamp $bit of each row is green"

note "END!!!"
click_at "${end_button[@]}"
expect_exit_0 "END!!!"
expect_accesses "$lines" "END!!!"

note "closing the window while the test runs"
start_program
click_at "${test_button[@]}"
wait_trace 8 20
"$close_window" "$window" || fail "could not ask the window to close"
expect_exit_0 "closing the window"

# Another client destroying the window outright (no close request) ends the program too, and
# the test with it: the trace stops growing.
note "the window destroyed by another client while the test runs"
start_program
click_at "${test_button[@]}"
wait_trace 8 20
xdotool windowclose "$window" || fail "could not destroy the window"
expect_exit_0 "destroying the window"
grep -q "the window was destroyed by another program; ending" "$log" ||
    fail "no word on standard error about the destroyed window"
lines=$(trace_count)
sleep 0.5
[ "$(trace_count)" -eq "$lines" ] || fail "the trace grew after the window was destroyed"

note "a cable whose line 0 is stuck low"
start_program stuck0=0
click_at "${test_button[@]}"
wait_trace 8 20
click_at "${test_button[@]}"
wait_trace_quiet >/dev/null || exit 1
expect_accesses 0 "the first step with line 0 stuck low" \
    "out 0x303 0x80" "out 0x307 0x9b" "out 0x300 0x01" "out 0x301 0x00" "out 0x302 0x00" \
    "in 0x304 0x00" "in 0x305 0x00" "in 0x306 0x00"
lit_bit=0 lit_bit_reading=""
expect_screen check_lamps "lamp 0 lit on channel 1 only"
click_at "${end_button[@]}"
expect_exit_0 "END!!!"
note "passed"
