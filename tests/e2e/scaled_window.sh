#!/usr/bin/env bash
# Runs tst_window_scaled in an X display of its own, large enough for the window at scale 3.
#
#   scaled_window.sh PATH/TO/dio-loopback PATH/TO/tst_window_scaled
set -euo pipefail
program=$(realpath "$1")
checks=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source=x_session.sh
source "$here/x_session.sh"
trap x_session_stop EXIT
X_SESSION_SCREEN=2048x768x24 x_session_start
export XDG_RUNTIME_DIR="$X_SESSION_DIR"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_system_libraries.supp"
DIO_PROGRAM=$program timeout --kill-after=5 150 "$checks"
