#!/usr/bin/env bash
# Accessibility test of the built program over AT-SPI: a session bus of its own (the
# accessibility bus and its registry start from it on demand), an X display of its own, and the
# checks in atspi_window.py. A watchdog ends a stuck run before CTest's timeout.
#
#   atspi_window.sh PATH/TO/dio-loopback
set -euo pipefail

program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
# shellcheck source=x_session.sh
source "$here/x_session.sh"

watchdog=""
cleanup() {
    if [ -n "$watchdog" ]; then
        kill "$watchdog" 2>/dev/null || true
    fi
    x_session_stop
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted" >&2; exit 1' INT TERM
watchdog=$(start_watchdog 150)

x_session_start || { echo "FAIL: no X display" >&2; exit 1; }
export XDG_RUNTIME_DIR="$X_SESSION_DIR"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_system_libraries.supp"
# The system's Python, where Debian's AT-SPI bindings are, whatever python3 PATH finds first.
# dbus-run-session ends the bus, and with it the accessibility bus and registry, when the checks
# end; timeout ends checks that hang.
dbus-run-session -- timeout --kill-after=5 120 /usr/bin/python3 "$here/atspi_window.py" "$program"
