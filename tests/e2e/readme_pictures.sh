#!/usr/bin/env bash
# Makes the README's pictures from the built programs in an X display of their own, and checks
# that the committed ones in docs/images/ are still what the programs show, pixel for pixel:
# the window in manual mode on the simulated card, and a diagnosis of a faulty cable in a
# terminal. With --update it writes them into docs/images/ instead.
#
#   readme_pictures.sh PATH/TO/dio-loopback PATH/TO/dio-loopback-diagnose OUT_DIR [--update]
set -euo pipefail

program=$(realpath "$1")
diagnose=$(realpath "$2")
made=$3
update=${4:-}
here=$(dirname "$(realpath "$0")")
images=$(realpath "$here/../../docs/images")
# shellcheck source=x_session.sh
source "$here/x_session.sh"

mkdir -p "$made"
made=$(realpath "$made")
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-pictures.XXXXXX")
pids=()
watchdog=""
cleanup() {
    [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    x_session_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted" >&2; exit 1' INT TERM
watchdog=$(start_watchdog 150)

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

x_session_start || fail "no X display"
export XDG_RUNTIME_DIR="$X_SESSION_DIR"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_system_libraries.supp"

# Takes a picture of window $1 into $2 once the window looks the same in two pictures 0.3 s
# apart (it has caught up with what was done to it).
settled_picture() {
    local id=$1 out=$2 previous="$work/previous.png"
    /usr/bin/import -window "$id" "png:$previous" || fail "no picture of window $id"
    for ((t = 0; t < 30; t++)); do
        sleep 0.3
        /usr/bin/import -window "$id" "png:$out" || fail "no picture of window $id"
        if /usr/bin/compare -metric AE "$previous" "$out" null: 2>/dev/null; then
            return 0
        fi
        mv "$out" "$previous"
    done
    fail "window $id keeps changing"
}

# ---- The window: manual mode, channel 1 driving bits 0, 5 and 12 ----------------------------

# The bit label of bit i of channel ch (see e2e_window.sh for the layout in twips).
bit_x() {
    local i=$1 port_x
    case $((i / 8)) in 0) port_x=6360 ;; 1) port_x=3240 ;; *) port_x=120 ;; esac
    echo $(((120 + port_x + 120 + 360 * (7 - i % 8)) / 15 + 8))
}
bit_y() { echo $(((($1 == 1 ? 120 : 1320) + 240 + 360) / 15 + 8)); }

env -u QT_SCALE_FACTOR -u QT_SCREEN_SCALE_FACTORS -u QT_FONT_DPI -u KIVLIB_TRACE \
    QT_QPA_PLATFORM=xcb KIVLIB_CARD=sim "$program" >"$work/window.log" 2>&1 &
pids+=($!)
window=$(x_find_window '^Vornel' 30) || fail "no window named Vornel appeared"
settled_picture "$window" "$work/start.png"
xdotool mousemove --window "$window" 272 192 click 1 # the "Manual" option
for bit in 0 5 12; do
    xdotool mousemove --window "$window" "$(bit_x "$bit")" "$(bit_y 1)" click 1
    sleep 0.2
done
# The pointer away from the window, so that no control is drawn as hovered.
xdotool mousemove 1000 700
settled_picture "$window" "$made/window.png"

# ---- A diagnosis in a terminal -------------------------------------------------------------

faults=open=5,short=8+9
cat >"$work/diagnosis.sh" <<EOF
printf '\033[?25l'
printf '%s\n' '\$ KIVLIB_CARD=sim:$faults dio-loopback-diagnose'
KIVLIB_CARD=sim:$faults '$diagnose'
echo \$? >'$work/diagnosis.status'
exec sleep 600
EOF
xterm -geometry 118x28+0+0 -fa 'Liberation Mono' -fs 9 -bg white -fg black +bc -title diagnosis \
    -xrm 'XTerm*scrollBar: false' -xrm 'XTerm*internalBorder: 8' \
    -e bash "$work/diagnosis.sh" >"$work/xterm.log" 2>&1 &
pids+=($!)
terminal=$(x_find_window '^diagnosis$' 30) || fail "no terminal window appeared"
for ((t = 0; t < 100; t++)); do
    [ -s "$work/diagnosis.status" ] && break
    sleep 0.1
done
[ "$(cat "$work/diagnosis.status" 2>/dev/null)" = 1 ] ||
    fail "the diagnosis of $faults did not end with exit status 1 (FAIL)"
settled_picture "$terminal" "$made/diagnosis.png"

# ---- The committed pictures ------------------------------------------------------------------

if [ "$update" = --update ]; then
    mkdir -p "$images"
    for picture in window diagnosis; do
        # Stripped of time stamps, so that the file changes only when a pixel does.
        /usr/bin/convert "$made/$picture.png" -strip "$images/$picture.png"
        echo "wrote $images/$picture.png"
    done
    exit 0
fi
stale=()
for picture in window diagnosis; do
    if [ ! -f "$images/$picture.png" ]; then
        stale+=("$picture.png (missing)")
        continue
    fi
    # compare exits 0 when no pixel differs, 1 when some do, 2 when the sizes differ.
    differing=$(/usr/bin/compare -metric AE "$images/$picture.png" "$made/$picture.png" null: 2>&1) ||
        stale+=("$picture.png ($differing pixels differ)")
done
if [ ${#stale[@]} -gt 0 ]; then
    fail "the README's pictures in docs/images/ are not what the programs show now:" \
        "${stale[*]}. The pictures made now are in $made; if the change is meant, run" \
        "$0 $1 $2 $3 --update and commit docs/images/"
fi
echo "PASS: the README's pictures are what the programs show"
