# Helpers for real-kernel cases, sourced before each case (see README.md in this folder).
# shellcheck shell=bash

# Ends the case as failed (or skipped), with the reason in its output.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "SKIP: $*" >&2
    exit 77
}
note() {
    echo "-- $*"
}

# Runs COMMAND as the unprivileged bench user ($DIO_USER): no supplementary groups, no
# capabilities but what a file capability of COMMAND grants, the caller's environment with the
# user's HOME. The same words lead USER_COMMAND, for building a command line.
USER_COMMAND=(setpriv --reuid="$DIO_USER" --regid="$DIO_USER" --clear-groups --inh-caps=-all --
    env HOME="$DIO_USER_HOME" USER="$DIO_USER" LOGNAME="$DIO_USER")
as_user() {
    "${USER_COMMAND[@]}" "$@"
}
# The same words with the supplementary groups that /etc/group gives the user, as a login does.
USER_IN_GROUPS_COMMAND=(setpriv --reuid="$DIO_USER" --regid="$DIO_USER" --init-groups
    --inh-caps=-all -- env HOME="$DIO_USER_HOME" USER="$DIO_USER" LOGNAME="$DIO_USER")

# COMMAND as the bench user in the group iocard alone (as the package's users are, after adduser
# USER iocard; MEMBER_COMMAND and run_as_member are below): the folder of the cards' locks is
# root's and iocard's, so a user who reaches a card through raw port access is one.
as_member() {
    "${MEMBER_COMMAND[@]}" "$@"
}

# A copy of PROGRAM in a folder of the VM's /tmp that the bench user can run, with the file
# capability CAPS (e.g. cap_sys_rawio+ep) when given; prints its path.
program_copy() {
    local program=$1 caps=${2:-}
    local folder
    folder=$(mktemp -d /tmp/realkernel-bin.XXXXXX)
    chmod 755 "$folder"
    cp "$program" "$folder/"
    local copy
    copy="$folder/$(basename "$program")"
    chmod 755 "$copy"
    if [ -n "$caps" ]; then
        setcap "$caps" "$copy" || fail "setcap $caps $copy failed"
    fi
    echo "$copy"
}

# Runs COMMAND (with any VAR=value words before it passed through env), keeping what it printed
# in $OUT and $ERR and its exit status in $STATUS; shows all three in the case's output, with the
# time it took.
run() {
    local out_file err_file started ms
    out_file=$(mktemp) err_file=$(mktemp)
    note "run: $*"
    STATUS=0
    started=${EPOCHREALTIME/[.,]/}
    env "$@" >"$out_file" 2>"$err_file" </dev/null || STATUS=$?
    ms=$(((${EPOCHREALTIME/[.,]/} - started) / 1000))
    OUT=$(cat "$out_file") ERR=$(cat "$err_file")
    rm -f "$out_file" "$err_file"
    echo "   exit status $STATUS ($((ms / 1000)).$(printf '%03d' $((ms % 1000))) s)"
    [ -z "$OUT" ] || printf '%s\n' "$OUT" | sed 's/^/   stdout: /'
    [ -z "$ERR" ] || printf '%s\n' "$ERR" | sed 's/^/   stderr: /'
    return 0
}
# run_with WORDS [VAR=value...] COMMAND...: run, under the words of the array named WORDS (a
# user's command line, ending in env), which get the VAR=value words.
run_with() {
    local -n words=$1
    shift
    local vars=()
    while [ $# -gt 0 ] && [[ $1 == *=* ]]; do
        vars+=("$1")
        shift
    done
    run "${words[@]}" "${vars[@]}" "$@"
}
# The same, as the bench user.
run_as_user() { run_with USER_COMMAND "$@"; }
# The same, as the bench user in the groups /etc/group gives it (e.g. after adduser USER GROUP).
run_as_user_in_groups() { run_with USER_IN_GROUPS_COMMAND "$@"; }

expect_status() {
    [ "$STATUS" -eq "$1" ] || fail "exit status $STATUS, expected $1"
}
# expect_in out|err TEXT: the last run printed TEXT (a fixed string) there.
expect_in() {
    local where=$1 text=$2 got
    if [ "$where" = out ]; then got=$OUT; else got=$ERR; fi
    [[ $got == *"$text"* ]] || fail "std$where does not contain: $text"
}
expect_not_in() {
    local where=$1 text=$2 got
    if [ "$where" = out ]; then got=$OUT; else got=$ERR; fi
    [[ $got != *"$text"* ]] || fail "std$where contains: $text"
}

# Every line of the access trace FILE (KIVLIB_TRACE) is an access inside the eight ports from
# BASE; with COUNT, there are exactly that many. A missing file counts as empty.
expect_trace_within() {
    local file=$1 base=$(($2)) count=${3:-}
    local lines=0 bad=0 line port
    if [ -e "$file" ]; then
        while IFS= read -r line; do
            lines=$((lines + 1))
            read -r _ _ port _ <<<"$line"
            if [[ ! $port =~ ^0x[0-9a-f]+$ ]] || ((port < base || port > base + 7)); then
                bad=$((bad + 1))
                [ "$bad" -gt 5 ] || echo "   outside the card: $line"
            fi
        done <"$file"
    fi
    note "trace $file: $lines accesses, $bad outside $(printf '0x%x-0x%x' "$base" $((base + 7)))"
    [ "$bad" -eq 0 ] || fail "$bad accesses in $file are outside the card's ports"
    [ -z "$count" ] || [ "$lines" -eq "$count" ] || fail "$file has $lines accesses, expected $count"
}

# The slot (DDDD:BB:DD.F) of the first PCI device with VENDOR and DEVICE (hex, e.g. 1b36 0005).
pci_slot() {
    local vendor=$1 device=$2 dir
    for dir in /sys/bus/pci/devices/*; do
        if [ "$(cat "$dir/vendor")" = "0x$vendor" ] && [ "$(cat "$dir/device")" = "0x$device" ]; then
            basename "$dir"
            return 0
        fi
    done
    return 1
}
# The name of the kernel driver bound to PCI device SLOT, or nothing.
pci_driver() {
    local link=/sys/bus/pci/devices/$1/driver
    [ -e "$link" ] && basename "$(readlink "$link")"
    return 0
}
# The start of PCI device SLOT's first I/O BAR, as 0x... (resource flag 0x100 is I/O).
pci_io_base() {
    local start end flags
    while read -r start end flags; do
        if (((flags & 0x1f00) == 0x100 && end != 0)); then
            printf '0x%x\n' "$start"
            return 0
        fi
    done <"/sys/bus/pci/devices/$1/resource"
    return 1
}

# Loads a module of the VM's kernel (with its dependencies), e.g. load_module comedi
# comedi_num_legacy_minors=4.
load_module() {
    busybox modprobe "$@" || fail "cannot load the module $1"
}

# The bracketed word of /sys/kernel/security/lockdown: none, integrity or confidentiality.
lockdown_state() {
    sed -n 's/.*\[\(.*\)\].*/\1/p' /sys/kernel/security/lockdown
}

# Starts COMMAND in the background (stdout and stderr to FILE) and sets $STARTED_PID to its
# process (as_user COMMAND: the program itself, running as the bench user); it is ended when
# the case ends.
STARTED_PIDS=()
start_program() {
    local log=$1
    shift
    if [ "$1" = as_user ]; then
        shift
        set -- "${USER_COMMAND[@]}" "$@"
    elif [ "$1" = as_member ]; then
        shift
        set -- "${MEMBER_COMMAND[@]}" "$@"
    fi
    note "start: $*"
    "$@" >"$log" 2>&1 </dev/null &
    STARTED_PID=$!
    STARTED_PIDS+=("$STARTED_PID")
}
# The folder of the cards' locks as the package's tmpfiles.d entry makes it at boot: root:iocard,
# mode 1770 (when the machine has the group iocard, which libcomedi0 makes). Each case starts
# with it fresh.
LOCK_FOLDER=/run/lock/dio-loopback
reset_lock_folder() {
    rm -rf "$LOCK_FOLDER"
    if getent group iocard >/dev/null; then
        install -d -o root -g iocard -m 1770 "$LOCK_FOLDER"
    fi
}
# The PID that the lock file of port PORT names while a program holds that lock, else nothing.
card_lock_holder() {
    local lock pid
    lock=$LOCK_FOLDER/port-$(printf '0x%x' "$(($1))").lock
    [ -e "$lock" ] || return 0
    flock --nonblock "$lock" true 2>/dev/null && return 0
    read -r pid _ <"$lock" && echo "$pid"
    return 0
}

# The cards that holders of the capability other than root may reach: /etc/dio-loopback/cards
# with one line for each LINE (none: an empty list), owned by root and writable by root alone.
# The list, or its absence, is as it was again when the case ends: the cases of a VM share its
# root.
CARDS_FILE=/etc/dio-loopback/cards
CARDS_SAVED=
list_cards() {
    if [ -z "$CARDS_SAVED" ]; then
        CARDS_SAVED=$(mktemp -d /tmp/realkernel-cards.XXXXXX)
        [ ! -e "${CARDS_FILE%/*}" ] || cp -a "${CARDS_FILE%/*}" "$CARDS_SAVED/folder"
    fi
    install -d -o root -g root -m 755 "${CARDS_FILE%/*}"
    printf '%s\n' "# the case $DIO_CASE" "$@" >"$CARDS_FILE"
    chown root:root "$CARDS_FILE"
    chmod 644 "$CARDS_FILE"
    note "card list: $*"
}
restore_cards() {
    [ -n "$CARDS_SAVED" ] || return 0
    rm -rf "${CARDS_FILE%/*}"
    [ ! -e "$CARDS_SAVED/folder" ] || cp -a "$CARDS_SAVED/folder" "${CARDS_FILE%/*}"
    rm -rf "$CARDS_SAVED"
}

# What run-case.sh does when the case ends, however it ends: the programs started through
# start_program are ended and the card list is restored (the lock folder is made afresh for the
# next case).
end_case() {
    local status=$? pid
    for pid in "${STARTED_PIDS[@]}"; do
        if kill "$pid" 2>/dev/null; then
            wait "$pid" 2>/dev/null || true
        fi
    done
    restore_cards
    detach_comedi
    return "$status"
}

# A line of /proc/PID/status, e.g. proc_status 1234 CapEff.
proc_status() {
    sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"
}

# Waits (up to SECONDS, default 60) until the Qt program PID has loaded its platform plugin and
# sits idle in its event loop (no CPU time used for half a second): its window is up. Fails if
# the program ends first.
wait_for_window() {
    local pid=$1 limit=${2:-60} started cpu last=-1
    started=$(date +%s)
    while :; do
        kill -0 "$pid" 2>/dev/null || fail "the program (pid $pid) ended before its window was up"
        if grep -q '/platforms/libq' "/proc/$pid/maps" 2>/dev/null; then
            cpu=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
            [ "$cpu" = "$last" ] && return 0
            last=$cpu
        fi
        (($(date +%s) - started < limit)) || fail "the window (pid $pid) was not up after $limit s"
        sleep 0.5
    done
}

# The emulated cards of qemu/cards.args (in a VM booted with @cards). card_faults BASE prints
# the cable faults of the card at BASE in the simulated card's form (empty for a good cable);
# card_accesses BASE prints "READS WRITES", the port accesses the VM has made on it so far, from
# the counts file the card keeps in the results folder.
card_faults() {
    local base=$1 line
    line=$(grep -E "^-device dio-loopback-card,.*iobase=$base(,|$)" "$DIO_REALKERNEL/qemu/cards.args") ||
        fail "no emulated card at $base in qemu/cards.args"
    [[ "$line" == *,faults=* ]] || return 0
    line=${line#*,faults=}
    # The value runs to the first single comma; a doubled one is a comma of the value.
    line=${line//,,/$'\n'}
    line=${line%%,*}
    echo "${line//$'\n'/,}"
}
card_accesses() {
    local file
    file=/run/realkernel/card-$1
    [ -r "$file" ] || fail "the emulated card at $1 keeps no counts ($file)"
    awk '{ print $2, $4 }' "$file"
}
# card_accesses_since BASE "READS WRITES": the accesses made on it since card_accesses said so.
card_accesses_since() {
    local reads writes reads_now writes_now
    read -r reads writes <<<"$2"
    read -r reads_now writes_now <<<"$(card_accesses "$1")"
    echo "$((reads_now - reads)) $((writes_now - writes))"
}
# Keeps a figure the case measured: shown in its output, and by the VM's test with the others.
figure() {
    note "figure: $*"
    echo "$DIO_CASE: $*" >>/run/realkernel/figures
}

# comedi_attach_card NODE BASE: the kernel's Comedi 8255 driver attached to the card at BASE
# (`comedi_config NODE 8255 BASE,BASE+4`: two DIO subdevices of 24 lines) and NODE given to the
# group iocard with mode 0660, as Debian's udev rule does (the VM has no udev). The card is
# detached when the case ends, so later cases of the VM find its ports free.
COMEDI_ATTACHED=()
comedi_attach_card() {
    local node=$1 base=$2
    [ -d /sys/module/comedi ] || load_module comedi comedi_num_legacy_minors=4
    [ -d /sys/module/8255 ] || load_module 8255
    COMEDI_ATTACHED+=("$node")
    run comedi_config "$node" 8255 "$base,$(printf '0x%x' $((base + 4)))"
    expect_status 0
    chgrp iocard "$node" && chmod 0660 "$node"
}
detach_comedi() {
    local node
    for node in "${COMEDI_ATTACHED[@]}"; do
        comedi_config --remove "$node" >/dev/null 2>&1 || true
    done
    COMEDI_ATTACHED=()
}
# Runs [VAR=value...] COMMAND... under run as the bench user in the group iocard alone, holding
# no capability; MEMBER_COMMAND holds the same words for a command line of one's own.
MEMBER_COMMAND=(setpriv --reuid="$DIO_USER" --regid="$DIO_USER" --groups=iocard --inh-caps=-all
    -- env HOME="$DIO_USER_HOME" USER="$DIO_USER" LOGNAME="$DIO_USER")
run_as_member() { run_with MEMBER_COMMAND "$@"; }
# simulated_report BASE [ARGS...]: the diagnosis (with ARGS) on the simulated card with the cable
# of the emulated card at BASE; expect_simulated_report WHAT then checks that the last run gave
# the same report, its "Card:" line aside, and the same exit status.
simulated_report() {
    local faults
    faults=$(card_faults "$1")
    shift
    run KIVLIB_CARD="sim${faults:+:$faults}" "$DIO_DIAGNOSE" "$@"
    SIMULATED_REPORT=$(grep -v '^Card: ' <<<"$OUT" || true)
    SIMULATED_STATUS=$STATUS
}
expect_simulated_report() {
    local report
    report=$(grep -v '^Card: ' <<<"$OUT" || true)
    expect_status "$SIMULATED_STATUS"
    [ "$report" = "$SIMULATED_REPORT" ] ||
        fail "$1 does not report what the simulated card does:"$'\n'"$(diff <(echo "$SIMULATED_REPORT") <(echo "$report"))"
    note "$1: the simulated card's report"
}
