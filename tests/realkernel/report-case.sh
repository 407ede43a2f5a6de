#!/usr/bin/env bash
# One case's CTest result, from what its VM left in RUN_DIR: the case's output, and its exit
# status as this script's (0 passed, 77 skipped, anything else failed).
#
#   report-case.sh RUN_DIR NAME
set -uo pipefail

run=$1
name=$2
if [ ! -e "$run/$name.status" ]; then
    echo "no result for $name: its VM did not run it to the end. The VM's console ends:"
    if [ ! -e "$run/console.log" ]; then
        echo "(no console log in $run)"
    elif [ ! -s "$run/console.log" ]; then
        echo "(empty: the VM printed nothing, not even its first process's first line)"
    else
        tail -n 40 "$run/console.log"
    fi
    exit 1
fi
cat "$run/$name.log"
exit "$(cat "$run/$name.status")"
