#!/usr/bin/env bash
# Inside a real-kernel VM, as root in the overlaid copy of the machine's root: runs every case
# of the plan in turn, each in a fresh scratch folder with a time limit, and writes its result
# to the results folder (NAME.status holds the exit status, NAME.log its output).
#
#   guest-run.sh RESULTS_DIR
set -uo pipefail

results=$1
# shellcheck source=/dev/null
source "$results/plan.env"
export DIO_BUILD DIO_SOURCE DIO_REALKERNEL DIO_KERNEL_ARGS DIO_DEB
export DIO_WINDOW="$DIO_BUILD/dio-loopback"
export DIO_DIAGNOSE="$DIO_BUILD/dio-loopback-diagnose"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8
cd /

# The unprivileged bench user, in this VM's /etc only (the overlay keeps the machine's as it
# is). Its number is one the machine does not use.
export DIO_USER=dio-bench
uid=4200
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
    uid=$((uid + 1))
done
if ! getent passwd "$DIO_USER" >/dev/null; then
    echo "$DIO_USER:x:$uid:$uid:bench user:/home/$DIO_USER:/bin/bash" >>/etc/passwd
    echo "$DIO_USER:x:$uid:" >>/etc/group
fi
export DIO_USER_HOME=/home/$DIO_USER
mkdir -p "$DIO_USER_HOME"
chown "$DIO_USER:$DIO_USER" "$DIO_USER_HOME"

header() {  # header FILE KEY: the value of a "# realkernel-KEY: value" line
    sed -n "s/^# realkernel-$2:[[:space:]]*//p" "$1" | head -n 1
}

{
    echo "kernel: $(uname -r), command line: $(cat /proc/cmdline)"
    echo "lockdown: $(cat /sys/kernel/security/lockdown 2>/dev/null || echo unreadable)"
} >"$results/summary"

for case in "${cases[@]}"; do
    name=$(basename "$case" .sh)
    limit=$(header "$case" timeout)
    scratch=/tmp/realkernel-case/$name
    rm -rf "$scratch"
    mkdir -p "$scratch"
    # Anyone may write there (a trace, a log): the bench user, and root's own runs of the
    # programs, which give up every capability (CAP_DAC_OVERRIDE too) before opening a trace.
    chmod 777 "$scratch"
    started=$(date +%s%N)
    (
        cd "$scratch" &&
            DIO_CASE=$name DIO_SCRATCH=$scratch timeout --kill-after=5 "${limit:-60}" \
                bash "$DIO_REALKERNEL/run-case.sh" "$case"
    ) </dev/null >"$results/$name.log" 2>&1
    status=$?
    elapsed=$((($(date +%s%N) - started) / 1000000))
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "FAIL: the case did not end within ${limit:-60} s and was stopped" >>"$results/$name.log"
    fi
    echo "$status" >"$results/$name.status"
    echo "case $name: exit status $status, $elapsed ms" >>"$results/summary"
done
sync
touch "$results/finished"
