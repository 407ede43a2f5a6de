# Shell helpers for driving a program in a private X display. Sourced, not run.
#
# x_session_start starts an Xvfb of its own: the server picks a free display number itself
# (-displayfd), so parallel runs never collide, and only clients holding this session's random
# cookie may connect. X_SESSION_SCREEN sets the screen (default 1024x768x24). x_session_stop ends
# it; call it from an EXIT trap.

X_SESSION_DIR=""
X_SESSION_PID=""

x_session_start() {
    X_SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/x-session.XXXXXX")
    local auth="$X_SESSION_DIR/xauthority" cookie
    : >"$auth"
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    # The server takes every cookie in its file, whatever display the entry names.
    xauth -q -f "$auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
    # -noreset: by default the server resets whenever its last client leaves (an xdotool call,
    # a program run), and a client connecting during the reset is turned away.
    Xvfb -displayfd 3 -screen 0 "${X_SESSION_SCREEN:-1024x768x24}" -dpi 96 -nolisten tcp -noreset -auth "$auth" \
        3>"$X_SESSION_DIR/display" >"$X_SESSION_DIR/xvfb.log" 2>&1 &
    X_SESSION_PID=$!
    local waited=0
    until [ -s "$X_SESSION_DIR/display" ]; do
        if ! kill -0 "$X_SESSION_PID" 2>/dev/null || [ "$waited" -ge 100 ]; then
            echo "x_session: Xvfb did not start:" >&2
            cat "$X_SESSION_DIR/xvfb.log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    local number
    number=$(tr -dc '0-9' <"$X_SESSION_DIR/display")
    xauth -q -f "$auth" add ":$number" MIT-MAGIC-COOKIE-1 "$cookie"
    export DISPLAY=":$number" XAUTHORITY="$auth"
}

x_session_stop() {
    if [ -n "$X_SESSION_PID" ]; then
        kill "$X_SESSION_PID" 2>/dev/null || true
        wait "$X_SESSION_PID" 2>/dev/null || true
        X_SESSION_PID=""
    fi
    if [ -n "$X_SESSION_DIR" ]; then
        rm -rf "$X_SESSION_DIR"
        X_SESSION_DIR=""
    fi
}

# Prints the id of the first visible window whose name matches the pattern, waiting up to
# $2 seconds (default 20) for it to appear.
x_find_window() {
    local pattern=$1 seconds=${2:-20} id
    for ((i = 0; i < seconds * 10; i++)); do
        id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1) || true
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Saves the window's contents as raw 8-bit RGB rows in file $2 (ImageMagick's own tools, by
# full path, whatever else PATH offers).
x_screenshot_rgb() {
    local id=$1 out=$2
    /usr/bin/import -window "$id" "png:$out.png" && /usr/bin/convert "$out.png" -depth 8 "rgb:$out"
}

# Prints "R G B" of pixel x,y of a raw RGB file $1 that is $2 pixels wide.
rgb_pixel() {
    local file=$1 width=$2 x=$3 y=$4
    od -An -tu1 -j $(((y * width + x) * 3)) -N3 "$file" | awk '{ print $1, $2, $3 }'
}

# Starts a watchdog that sends TERM to this shell after $1 seconds and prints its pid; killing
# that pid ends the watchdog and its sleep (a plain "(sleep N && kill ...) &" would leave the
# sleep running after the subshell is killed).
start_watchdog() {
    local seconds=$1 shell=$$
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        sleep "$seconds" &
        nap=$!
        wait "$nap" && kill -TERM "$shell"
    ) >/dev/null 2>&1 &
    echo $!
}
